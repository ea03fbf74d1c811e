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

namespace {

// A counted object of the GLib kind: freed when its last reference goes.
struct Counted {
  int refs = 1;
  bool* freed;
};
void counted_ref(Counted* c) { ++c->refs; }
void counted_unref(Counted* c) {
  if (--c->refs == 0) *c->freed = true;
}
using counted_ref_ptr = platform::ref_ptr<Counted, counted_ref, counted_unref>;

TEST(RefPtr, EachCopyHoldsAReferenceAndTheLastDropFreesTheObject) {
  bool freed = false;
  Counted object{1, &freed};
  {
    counted_ref_ptr a(&object);  // adopts the reference the object was made with
    {
      counted_ref_ptr b = a;
      EXPECT_EQ(object.refs, 2);
      counted_ref_ptr c = std::move(b);
      EXPECT_EQ(object.refs, 2);  // a move hands the reference over
      EXPECT_FALSE(b);
    }
    EXPECT_EQ(object.refs, 1);
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

TEST(RefPtr, SharingTakesAReferenceOfItsOwnAndAssignmentGivesTheOldOneBack) {
  bool first_freed = false, second_freed = false;
  Counted first{1, &first_freed}, second{1, &second_freed};
  {
    counted_ref_ptr a = counted_ref_ptr::share(&first);  // the caller keeps its own reference
    EXPECT_EQ(first.refs, 2);
    counted_ref_ptr b(&second);
    a = b;
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(second.refs, 2);
    a = a;  // a self-assignment keeps the count
    EXPECT_EQ(second.refs, 2);
    Counted* handed = b.release();  // to a function that takes the reference over
    EXPECT_EQ(handed, &second);
    counted_unref(handed);
  }
  EXPECT_FALSE(first_freed);
  EXPECT_TRUE(second_freed);
}

}  // namespace
