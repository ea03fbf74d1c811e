#include "platform/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/handle.hpp"

namespace {

void on_signal(int) {}

// A pipe holds 64 KiB: a 4 MiB write blocks until the reader takes it, and a signal without
// SA_RESTART cuts each blocked write short (a partial count, or EINTR before any byte).
TEST(WriteAll, EveryByteArrivesInOrderThroughShortWritesAndSignals) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  platform::unique_fd r(p[0]), w(p[1]);

  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string got;
  const pthread_t writer = ::pthread_self();
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ::pthread_kill(writer, SIGUSR1);  // the writer is blocked or about to be
      const ssize_t n = platform::retry_on_eintr([&] { return ::read(r.get(), buf, sizeof buf); });
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto wrote = platform::write_all(w.get(), data);
  w.reset();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, AFailedWriteGivesItsErrno) {
  platform::unique_fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  const auto wrote = platform::write_all(full.get(), "x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), ENOSPC);
  EXPECT_TRUE(platform::write_all(full.get(), ""));  // nothing to write is no write at all
}

}  // namespace
