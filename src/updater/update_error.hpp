#pragma once

#include <stdexcept>
#include <string>

namespace marlo::updater {

// A failed check or step of the update; its message is shown to the user as is.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The archive cannot be opened or read.
class ZipError : public UpdateError {
 public:
  using UpdateError::UpdateError;
};

}  // namespace marlo::updater
