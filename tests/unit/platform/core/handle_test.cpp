#include "platform/handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The test runs alone in its process, so no other thread can take a freed number meanwhile.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
};

TEST(UniqueFd, ClosesWhatItHoldsWhenGivenAnotherOrDropped) {
  Pipe p;
  {
    platform::unique_fd a(p.r);
    platform::unique_fd b(p.w);
    a = std::move(b);  // a's pipe end goes, b's moves over
    EXPECT_FALSE(is_open(p.r));
    EXPECT_TRUE(is_open(p.w));
    EXPECT_EQ(a.get(), p.w);
    EXPECT_FALSE(b);
  }
  EXPECT_FALSE(is_open(p.w));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  Pipe p;
  int kept = -1;
  {
    platform::unique_fd a(p.r);
    platform::unique_fd b(p.w);
    kept = a.release();
    b.reset();
    EXPECT_FALSE(is_open(p.w));
  }
  EXPECT_EQ(kept, p.r);
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

}  // namespace
