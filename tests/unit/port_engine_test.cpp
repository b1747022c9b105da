// The port engine over a transport that the test drives by hand: what the received byte stream
// becomes in the host's buffers and callbacks, and when a sent message is done.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi/engine.h"

namespace vkt3 {

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Upper bound on every wait for the engine's callbacks; a passing test returns as soon as its
// condition holds, so this only sets how long a failure takes to report.
constexpr auto kPatience = 5s;  // only reached when something is broken

// One port each way. Bytes reach the engine when the test hands them over; sends are recorded
// and finished at once or when the test says so.
class CHandTransport final : public CMidiTransport {
  public:
    // Output port handed to the engine. It records each send with its token under the owner's
    // lock, and it reports the send done at once only when finishAtOnce is set; otherwise the test
    // finishes it later by calling SendDone with the recorded token.
    class COutput final : public CMidiOutputPort {
      public:
        explicit COutput(CHandTransport& owner) : owner(owner) {}
        MMRESULT Send(std::uint64_t token, const std::uint8_t* bytes, std::size_t length,
                      bool& done) override {
            std::lock_guard<std::mutex> guard(owner.lock);
            owner.sent.emplace_back(bytes, bytes + length);
            owner.tokens.push_back(token);
            // done tells the engine whether the transport has finished with the bytes within this
            // call.
            done = owner.finishAtOnce;
            return MMSYSERR_NOERROR;
        }
        // Cancel does nothing, so when a reset hands a header back, the engine does that on its
        // own.
        void Cancel() override {}

      private:
        CHandTransport& owner;
    };
    // Input port with no behaviour of its own; bytes reach the engine only through the events
    // pointer that OpenInput keeps.
    class CInput final : public CMidiInputPort {
      public:
        bool Connected() override { return true; }
    };

    UINT PortCount(MidiDirection) override { return 1; }
    // Writes the name for any index but reports success only for index 0, the single port each
    // way.
    bool PortName(MidiDirection, UINT index, std::string& name) override {
        name = "By hand";
        return index == 0;
    }
    // Keeps the engine's output events so that the test can call SendDone on them; each open
    // replaces the pointer kept before.
    MMRESULT OpenOutput(UINT, CMidiOutputEvents& events,
                        std::unique_ptr<CMidiOutputPort>& port) override {
        output = &events;
        port = std::make_unique<COutput>(*this);
        return MMSYSERR_NOERROR;
    }
    // Keeps the engine's input events, through which the test pushes received bytes with Received.
    MMRESULT OpenInput(UINT, CMidiInputEvents& events,
                       std::unique_ptr<CMidiInputPort>& port) override {
        input = &events;
        port = std::make_unique<CInput>();
        return MMSYSERR_NOERROR;
    }

    std::mutex lock;
    bool finishAtOnce = true;
    // sent and tokens grow together, one entry per Send, so tokens.back() names the latest send.
    std::vector<Bytes> sent;
    std::vector<std::uint64_t> tokens;
    CMidiOutputEvents* output = nullptr;
    CMidiInputEvents* input = nullptr;
};

// What the host's input callback saw.
class CInputLog {
  public:
    // Host input callback registered with CALLBACK_FUNCTION, where instance carries the log's
    // address. Short messages arrive packed in param1 and long ones as a header whose recorded
    // bytes are copied. A header handed back empty is not logged.
    static void Callback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
        auto* self = reinterpret_cast<CInputLog*>(instance);
        std::lock_guard<std::mutex> guard(self->lock);
        if (message == MIM_DATA) {
            self->shortMessages.push_back(static_cast<DWORD>(param1));
        } else if (message == MIM_LONGDATA) {
            const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
            const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
            if (header->dwBytesRecorded > 0) {
                self->longMessages.emplace_back(data, data + header->dwBytesRecorded);
            }
        }
        // Notifies after every callback, even one it did not log, so that WaitFor checks its
        // counts again.
        self->changed.notify_all();
    }
    // Returns true once at least the given counts have arrived and false after kPatience. Extra
    // messages do not fail the wait, so only the exact comparison afterwards catches them.
    bool WaitFor(std::size_t longCount, std::size_t shortCount) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, [&] {
            return longMessages.size() >= longCount && shortMessages.size() >= shortCount;
        });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> longMessages;
    std::vector<DWORD> shortMessages;
};

class PortEngineTest : public ::testing::Test {
  protected:
    CHandTransport transport;
    // Declared after transport, so the transport exists when the engine is built over it and is
    // destroyed after the engine.
    CMidiPortEngine engine{transport};
};

// Packs a short message as param1 of the input callback holds it: the status in the low byte, then
// the data bytes. Short(0x90, 0x3C, 0x64) is 0x643C90.
DWORD Short(std::uint8_t status, std::uint8_t first = 0, std::uint8_t second = 0) {
    return status | static_cast<DWORD>(first) << 8 | static_cast<DWORD>(second) << 16;
}

// Each entry of deliveries is one Received call; longMessages and shortMessages are the whole
// expected log, in order.
struct StreamCase {
    const char* what;
    std::vector<Bytes> deliveries;  // as the transport hands them over
    std::vector<Bytes> longMessages;
    std::vector<DWORD> shortMessages;
};

// Buffers of eight bytes: a SysEx longer than that comes in pieces.
TEST_F(PortEngineTest, OnlySysExEntersTheBuffers) {
    // In the last case the clock is taken out, so the first buffer fills with F0 and seven data
    // bytes, and the rest, 08 F7, goes into the next buffer.
    const std::vector<StreamCase> cases = {
        {"a SysEx", {{0xF0, 0x01, 0x02, 0xF7}}, {{0xF0, 0x01, 0x02, 0xF7}}, {}},
        {"channel messages around a SysEx",
         {{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x7F}, {0xF0, 0x01, 0xF7}, {0x80, 0x3C, 0x00}},
         {{0xF0, 0x01, 0xF7}},
         {Short(0x90, 0x3C, 0x64), Short(0xB0, 0x07, 0x7F), Short(0x80, 0x3C, 0x00)}},
        {"running status, and a program change of one data byte",
         {{0x90, 0x3C, 0x64, 0x3E, 0x64, 0xC2, 0x05, 0x06}},
         {},
         {Short(0x90, 0x3C, 0x64), Short(0x90, 0x3E, 0x64), Short(0xC2, 0x05), Short(0xC2, 0x06)}},
        {"real-time bytes inside a SysEx are taken out",
         {{0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7}},
         {{0xF0, 0x01, 0x02, 0xF7}},
         {Short(0xF8), Short(0xFE)}},
        {"a channel status ends a SysEx and starts its own message",
         {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64, 0x3E, 0x00}},
         {{0xF0, 0x01, 0x02}},
         {Short(0x90, 0x3C, 0x64), Short(0x90, 0x3E, 0x00)}},
        {"a new F0 ends the SysEx before it",
         {{0xF0, 0x01, 0xF0, 0x02, 0xF7}},
         {{0xF0, 0x01}, {0xF0, 0x02, 0xF7}},
         {}},
        {"system common messages between SysEx",
         {{0xF0, 0x01, 0xF7, 0xF2, 0x10, 0x20, 0xF1, 0x05, 0xF6, 0xF0, 0x02, 0xF7}},
         {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}},
         {Short(0xF2, 0x10, 0x20), Short(0xF1, 0x05), Short(0xF6)}},
        {"stray data bytes and a stray F7 are dropped",
         {{0x01, 0x02, 0xF7, 0xF0, 0x03, 0xF7, 0x04}},
         {{0xF0, 0x03, 0xF7}},
         {}},
        {"a message split across deliveries",
         {{0xF0, 0x01}, {0x02}, {0xF7, 0x90}, {0x3C}, {0x64}},
         {{0xF0, 0x01, 0x02, 0xF7}},
         {Short(0x90, 0x3C, 0x64)}},
        {"a SysEx longer than a buffer, interrupted by a clock",
         {{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF8, 0x07, 0x08, 0xF7}},
         {{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, {0x08, 0xF7}},
         {Short(0xF8)}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        CInputLog log;
        HMIDIIN in = nullptr;
        ASSERT_EQ(engine.InOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&CInputLog::Callback),
                                reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        // Six buffers of eight bytes, more than any case needs. Their addresses must stay fixed
        // while the engine holds the headers, and nothing is added to these containers after
        // setup.
        std::deque<std::vector<char>> data(6, std::vector<char>(8));
        std::deque<MIDIHDR> headers(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            headers[i].lpData = data[i].data();
            headers[i].dwBufferLength = 8;
            // Each buffer is prepared before it is added, and all of them are added before
            // InStart, so the first delivery already finds a buffer.
            ASSERT_EQ(engine.InPrepareHeader(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(engine.InAddBuffer(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(engine.InStart(in), MMSYSERR_NOERROR);
        for (const Bytes& delivery : c.deliveries) {
            transport.input->Received(delivery.data(), delivery.size());
        }
        EXPECT_TRUE(log.WaitFor(c.longMessages.size(), c.shortMessages.size()));
        // The reset hands back what is left, empty, before it returns: nothing else came.
        ASSERT_EQ(engine.InReset(in), MMSYSERR_NOERROR);
        // The exact comparison comes after the reset, so an extra or wrongly split message shows
        // up here.
        EXPECT_EQ(log.longMessages, c.longMessages);
        EXPECT_EQ(log.shortMessages, c.shortMessages);
        // The close must come before log, data and headers leave scope at the end of this
        // iteration, since the engine holds pointers to all of them.
        ASSERT_EQ(engine.InClose(in), MMSYSERR_NOERROR);
    }
}

TEST_F(PortEngineTest, ASendIsDoneWhenTheTransportHasFinishedWithIt) {
    HMIDIOUT out = nullptr;
    // With CALLBACK_NULL, completion can only be seen in the header flags, which the checks below
    // read.
    ASSERT_EQ(engine.OutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    Bytes message{0xF0, 0x01, 0xF7};
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(message.data());
    header.dwBufferLength = static_cast<DWORD>(message.size());
    // Prepared once and reused for all four sends.
    ASSERT_EQ(engine.OutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);

    // Taken whole at once: done before the call returns.
    ASSERT_EQ(engine.OutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(MidiHeaderFlags(&header) & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);

    // Finished later: done only when the transport says so.
    transport.finishAtOnce = false;
    ASSERT_EQ(engine.OutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    // While the transport holds the bytes, the header is queued but not done.
    EXPECT_EQ(MidiHeaderFlags(&header) & (MHDR_DONE | MHDR_INQUEUE), MHDR_INQUEUE);
    // A close while a header is still queued is refused, and the port stays usable.
    EXPECT_EQ(engine.OutClose(out), MIDIERR_STILLPLAYING);
    // SendDone with the recorded token is what marks the queued header done.
    transport.output->SendDone(transport.tokens.back());
    EXPECT_EQ(MidiHeaderFlags(&header) & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);

    // A reset hands a header back at once; the transport's word on it afterwards changes
    // nothing, not even for the next send of the same header.
    ASSERT_EQ(engine.OutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    // Keeps the token of the send that the reset is about to abandon.
    const std::uint64_t resetToken = transport.tokens.back();
    ASSERT_EQ(engine.OutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(MidiHeaderFlags(&header) & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
    ASSERT_EQ(engine.OutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    // A late SendDone for the abandoned token must not mark the new send of the same header done.
    transport.output->SendDone(resetToken);
    EXPECT_EQ(MidiHeaderFlags(&header) & MHDR_DONE, 0u);
    // The reset hands the pending send back, so that the header can be unprepared and the port
    // closed.
    ASSERT_EQ(engine.OutReset(out), MMSYSERR_NOERROR);

    // All four sends reached the transport, including the two that resets cut short.
    EXPECT_EQ(transport.sent.size(), 4u);
    EXPECT_EQ(engine.OutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(engine.OutClose(out), MMSYSERR_NOERROR);
}

}  // namespace

}  // namespace vkt3
