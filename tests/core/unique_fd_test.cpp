#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "core/unique_fd.hpp"

namespace marlo {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Who has each descriptor number after a step: a handle (closed when the
// handles go), the caller (given up by release), or nobody (closed already).
enum class After { held, given_up, closed };

// Each step runs on two handles over fresh descriptors. Whenever a number
// becomes free it is taken at once by a stand-in descriptor (dup3 onto that
// number, as a busy process would reuse it), so a handle that closes a number
// a second time closes the stand-in, which the end of the case notices.
TEST(UniqueFd, ClosesEveryDescriptorOnceAndNoneItGaveUp) {
  using Slot = std::optional<UniqueFd>;
  struct Case {
    const char* step;
    std::function<void(Slot& a, Slot& b)> run;
    After a_number, b_number;
  } cases[] = {
      {"move construction empties the source",
       [](Slot& a, Slot& b) {
         b.reset();
         b.emplace(std::move(*a));
         EXPECT_FALSE(*a);
         EXPECT_EQ(a->get(), -1);
       },
       After::held, After::closed},
      {"move assignment closes the target's own descriptor",
       [](Slot& a, Slot& b) {
         *b = std::move(*a);
         EXPECT_FALSE(*a);
       },
       After::held, After::closed},
      {"self move assignment keeps the descriptor",
       [](Slot& a, Slot&) {
         UniqueFd& same = *a;
         *a = std::move(same);
         EXPECT_TRUE(*a);
       },
       After::held, After::held},
      {"release gives the number up unclosed",
       [](Slot& a, Slot&) {
         EXPECT_GE(a->release(), 0);
         EXPECT_FALSE(*a);
       },
       After::given_up, After::held},
      {"reset to the number held keeps it",
       [](Slot& a, Slot&) { a->reset(a->get()); },
       After::held, After::held},
      {"reset closes the old number and takes the new one",
       [](Slot& a, Slot& b) { a->reset(b->release()); },
       After::closed, After::held},
      {"close reports success once and empties the handle",
       [](Slot& a, Slot&) {
         EXPECT_EQ(a->close(), 0);
         EXPECT_FALSE(*a);
         EXPECT_EQ(a->close(), 0);
       },
       After::closed, After::held},
  };

  const int spare = open_null();
  ASSERT_GE(spare, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const int na = open_null(), nb = open_null();
    ASSERT_GE(na, 0);
    ASSERT_GE(nb, 0);
    const std::pair<int, After> numbers[] = {{na, c.a_number}, {nb, c.b_number}};
    std::set<int> stand_ins;
    auto occupy_freed = [&] {
      for (auto [n, after] : numbers) {
        if (is_open(n) || stand_ins.count(n)) continue;
        ASSERT_EQ(::dup3(spare, n, O_CLOEXEC), n);
        stand_ins.insert(n);
      }
    };

    Slot a(std::in_place, na), b(std::in_place, nb);
    c.run(a, b);
    for (auto [n, after] : numbers) EXPECT_EQ(is_open(n), after != After::closed) << "fd " << n;
    occupy_freed();
    a.reset();
    occupy_freed();
    b.reset();
    occupy_freed();

    for (int n : stand_ins) {
      EXPECT_TRUE(is_open(n)) << "fd " << n << " closed a second time";
      ::close(n);
    }
    for (auto [n, after] : numbers) {
      if (after == After::given_up) {
        EXPECT_FALSE(stand_ins.count(n)) << "fd " << n << " closed after release";
        ::close(n);
      } else {
        EXPECT_TRUE(stand_ins.count(n)) << "fd " << n << " left open";
      }
    }
  }
  ::close(spare);
}

TEST(UniqueFile, CloseReportsDataThatCouldNotBeWritten) {
  UniqueFile full(std::fopen("/dev/full", "w"));
  if (!full) GTEST_SKIP() << "no /dev/full here";
  ASSERT_GE(std::fputs("buffered until close", full.get()), 0);
  EXPECT_EQ(close_file(full), EOF);
  EXPECT_FALSE(full);
}

}  // namespace
}  // namespace marlo
