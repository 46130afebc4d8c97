// Shared set-up of the sender tests: a fake HTTPS backend with its own
// certificate, a sender that trusts it, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/config.h"
#include "fake_backend.h"
#include "log_capture.h"
#include "transport/http_sender.h"

namespace gl {

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedVerbosity_ = conf.VerbosityLevel;
    conf.VerbosityLevel = 0;
  }
  void TearDown() override { conf.VerbosityLevel = savedVerbosity_; }

  SenderSettings settingsFor(const testing::FakeBackend& backend) {
    SenderSettings s;
    s.BaseAddr = backend.url();
    s.UserAgent = defaultUserAgent(kVersion);
    s.ServerCertFile = backend.certFile();
    return s;
  }

  std::unique_ptr<HttpSender> makeSender(const SenderSettings& s) {
    auto made = HttpSender::create(s, senderLog());
    EXPECT_TRUE(made) << (made ? "" : made.error().Message);
    return made ? std::move(*made) : nullptr;
  }

  std::unique_ptr<HttpSender> makeSender() { return makeSender(settingsFor(backend)); }

  testing::FakeBackend backend;
  testing::LogCapture logs;

 private:
  int64_t savedVerbosity_ = 0;
};

// A loopback port with nothing listening on it.
int closedPort();

}  // namespace gl
