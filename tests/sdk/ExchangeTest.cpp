// Exchange() over an in-memory transport whose every answer is scripted:
// which replies are taken, which are skipped, when it retries.
#include <gtest/gtest.h>

#include <deque>

#include "DeviceProtocol.h"
#include "Status.h"
#include "Transport.h"

using namespace itarnvale;
using namespace itarnvale::sdk;

namespace {

// Each Receive() hands out the next scripted step: a frame, or a status.
struct Step {
  // A step that sets only the frame keeps status kOK and hands that frame out; a step with any
  // other status hands out no frame.
  int32_t status = status::kOK;
  Frame frame;
};

// Send appends every encoded frame to sent and answers send_status. Receive pops the next scripted
// step, so the tests can count sends and fix the exact order of replies.
class ScriptedTransport final : public Transport {
 public:
  ScriptedTransport(bool reliable, std::deque<Step> steps)
      : reliable_(reliable), steps_(std::move(steps)) {}
  int32_t Send(ConstBytes frame, Clock::time_point) override {
    sent.push_back(std::vector<uint8_t>(frame.begin(), frame.end()));
    return send_status;
  }
  int32_t Receive(Frame* out, Clock::time_point) override {
    // When the script runs out, every further Receive reports kTimeout, so an empty script stands
    // for a peer that never answers.
    if (steps_.empty()) return status::kTimeout;
    Step s = steps_.front();
    steps_.pop_front();
    // The caller's frame is written only on kOK, so a failing step leaves it as it was.
    if (s.status == status::kOK) *out = s.frame;
    return s.status;
  }
  bool Reliable() const override { return reliable_; }

  std::vector<std::vector<uint8_t>> sent;
  int32_t send_status = status::kOK;

 private:
  bool reliable_;
  std::deque<Step> steps_;
};

const Frame kRequest{.sequence = 40, .device = 5, .function = fn::kReadDeviceTime};

// The reply keeps the request's sequence, device and function; for example, ReplyTo(kRequest, 3)
// is sequence 40, device 5, kReadDeviceTime, with the reply flag set and status 3.
Frame ReplyTo(const Frame& r, int32_t st = 0) {
  Frame f = r;
  f.reply = true;
  f.status = st;
  return f;
}

TEST(Exchange, SkipsFramesThatDoNotAnswerTheRequest) {
  Frame old_seq = ReplyTo(kRequest);
  old_seq.sequence = 39;
  Frame other_device = ReplyTo(kRequest);
  other_device.device = 6;
  Frame other_function = ReplyTo(kRequest);
  other_function.function = fn::kSetDeviceTime;
  Frame not_a_reply = kRequest;
  Frame good = ReplyTo(kRequest, 3);
  // Each of the first four frames differs from a proper answer in one field: sequence 39, device
  // 6, another function, or no reply flag.
  ScriptedTransport t(true, {{.frame = old_seq}, {.frame = other_device},
                             {.frame = other_function}, {.frame = not_a_reply},
                             {.frame = good}});
  Frame got;
  // The device status 3 travels in got, while Exchange itself returns kOK.
  ASSERT_EQ(Exchange(t, kRequest, std::chrono::milliseconds(100), 3, &got), status::kOK);
  EXPECT_EQ(got, good);
  // Skipping frames causes no resend on a reliable transport: the request went out once, encoded
  // as EncodeFrame gives it.
  EXPECT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0], EncodeFrame(kRequest));
}

TEST(Exchange, UnreliableChannelResendsTheSameFrame) {
  // Two timeouts, then a reply within 3 tries: three sends in all, each byte for byte the first
  // one.
  ScriptedTransport t(false, {{.status = status::kTimeout}, {.status = status::kTimeout},
                              {.frame = ReplyTo(kRequest)}});
  Frame got;
  ASSERT_EQ(Exchange(t, kRequest, std::chrono::milliseconds(100), 3, &got), status::kOK);
  ASSERT_EQ(t.sent.size(), 3u);
  EXPECT_EQ(t.sent[1], t.sent[0]);
  EXPECT_EQ(t.sent[2], t.sent[0]);
}

TEST(Exchange, StatusesWhenNoReplyComes) {
  struct Case {
    const char* what;
    bool reliable;
    int tries;
    std::deque<Step> steps;
    int32_t want;
    size_t sends;
  } cases[] = {
      {"udp, every try times out", false, 3, {}, status::kTimeout, 3},
      {"udp, one try", false, 1, {}, status::kTimeout, 1},
      {"tcp never retries", true, 3, {}, status::kTimeout, 1},
      {"tcp closed", true, 3, {{.status = status::kReadError}}, status::kReadError, 1},
      {"tcp lost its framing", true, 3, {{.status = status::kCheckError}}, status::kCheckError, 1},
  };
  // The expected sends show the rule: an unreliable channel sends once per try, a reliable one
  // sends once whatever tries is, and a read or check error ends the call with that status.
  for (auto& c : cases) {
    ScriptedTransport t(c.reliable, c.steps);
    Frame got;
    EXPECT_EQ(Exchange(t, kRequest, std::chrono::milliseconds(10), c.tries, &got), c.want)
        << c.what;
    EXPECT_EQ(t.sent.size(), c.sends) << c.what;
  }
}

TEST(Exchange, WriteFailureEndsAtOnce) {
  ScriptedTransport t(false, {{.frame = ReplyTo(kRequest)}});
  // The send fails although a reply is scripted: the test expects the write error and exactly one
  // send, with nothing read.
  t.send_status = status::kWriteError;
  Frame got;
  EXPECT_EQ(Exchange(t, kRequest, std::chrono::milliseconds(10), 3, &got), status::kWriteError);
  EXPECT_EQ(t.sent.size(), 1u);
}

}  // namespace
