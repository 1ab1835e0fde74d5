/*
 * Checks how the version the program reports and the headers it adds to outgoing requests depend
 * on a version.txt in the install folder and on whether the program runs packaged. Each case
 * rewrites or removes that file, installs its own overrides for the loop pass, and then reads both
 * current() and the headers. An untrimmed " 1.4.4\n" must come back as 1.4.4, while an empty or
 * missing file falls back to the built-in version.
 */
#include <gtest/gtest.h>

#include "core/version.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {
namespace fs = std::filesystem;

TEST(Version, VersionFileOverridesOnlyForAPackagedProgram) {
  testing::TempDir dir("marlo-install-");
  const std::string built_in = version::BUILT_IN_VERSION;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool packaged;
    std::string platform;
    std::string version, header_version, header_platform;
  } cases[] = {
      {"packaged with version.txt", " 1.4.4\n", true, "win64", "1.4.4", "1.4.4", "win64"},
      {"empty version.txt", "", true, "macos-arm64", built_in, built_in, "macos-arm64"},
      {"no version.txt", std::nullopt, true, "", built_in, built_in, ""},
      {"development run ignores the file", "9.9.9", false, "", built_in, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that a file written by an earlier case cannot leak into a case that expects
    // none.
    fs::remove(dir / "version.txt");
    if (c.file) testing::write_text(dir / "version.txt", *c.file);
    // The hook receives the setter, this case's overrides and a default Overrides, so each pass
    // runs with its own install path, packaged flag and platform.
    testing::ScopedHook overrides(version::set_overrides_for_tests,
                                  version::Overrides{dir / "MarloTrade", c.packaged, c.platform}, version::Overrides{});
    EXPECT_EQ(version::current(), c.version);
    Headers h{{"Authorization", "Bearer x"}};
    version::inject_client_headers(h);
    // A header that was never added reads as "" through value_or, which is how the development
    // case shows that no version or platform header was sent.
    EXPECT_EQ(h.get("X-Client-Version").value_or(""), c.header_version);
    EXPECT_EQ(h.get("X-Marlo-Platform").value_or(""), c.header_platform);
    // The headers already present must survive the injection unchanged.
    EXPECT_EQ(h.value_or("Authorization"), "Bearer x");
  }
  EXPECT_EQ(version::platform_value(), "");  // this build runs on Linux
}

}  // namespace
}  // namespace marlo
