// The messages the updater sends, assembled from fixed templates.
//
// Every outgoing manufacturer message is built in the one process-wide txBuffer. The receive
// thread (acknowledgements) and the worker (commands) both build and send, so assembling a
// message and sending it is one step under txLock: hold a TxGuard from the first byte written
// until the send has returned. The templates are read and written under the same lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vkt3 {

// Model bytes of the devices this updater serves, in the order the handshake tries them.
inline constexpr std::uint8_t acceptedModelIds[2] = {0x6C, 0x6B};

// The model byte: placed in outgoing manufacturer messages and required in incoming ones.
// Starts as the first accepted one; each handshake replaces it with the byte the device
// reported.
extern std::atomic<std::uint8_t> modelId;
constexpr std::uint8_t kInitialModelId = acceptedModelIds[0];

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kManufacturerId = 0x52;
constexpr std::uint8_t kUniversalNonRealTime = 0x7E;
constexpr std::uint8_t kGeneralInformation = 0x06;
constexpr std::uint8_t kIdentityRequestSubId = 0x01;
constexpr std::uint8_t kIdentityReplySubId = 0x02;

enum Command : std::uint8_t {
    kCommandAck = 0x00,
    kCommandBeginUpdate = 0x01,
    kCommandWriteBlock = 0x02,
    kCommandEndUpdate = 0x04,
    kCommandDeviceRequest05 = 0x05,
    kCommandEraseRegion = 0x0A,
    kCommandReadMemory = 0x60,
};
constexpr std::uint8_t kReadMemorySubCode = 0x30;
constexpr std::uint8_t kReadMemoryDataMarker = 0x04;

// Image bytes in one WriteBlock of an update: the block the device confirms before the next.
inline constexpr std::int32_t ChunkSize = 2048;
// Largest data length of a WriteBlock or ReadMemoryData (two-septet field).
constexpr std::int32_t kMaxBlockLength = 16383;
// Size of a WriteBlock carrying n data bytes: packed data plus 18 bytes of frame.
constexpr std::int32_t WriteBlockLength(std::int32_t n) {
    return (n / 7 * 8 + (n % 7 == 0 ? 0 : n % 7 + 1)) + 18;
}
// Room for the largest WriteBlock that the length field can describe.
constexpr std::int32_t kTxBufferSize = WriteBlockLength(kMaxBlockLength);

extern std::uint8_t txBuffer[kTxBufferSize];
extern std::mutex txLock;
using TxGuard = std::lock_guard<std::mutex>;

// Templates: the fixed bytes of each outgoing message, zero where filled in later.
extern std::uint8_t identityRequestTemplate[6];
extern std::uint8_t hostIdentityReplyTemplate[15];
extern std::uint8_t ackTemplate[7];
extern std::uint8_t beginUpdateTemplate[6];
extern std::uint8_t writeBlockHeadTemplate[5];
extern std::uint8_t endUpdateTemplate[6];
extern const std::uint8_t eraseRegionTemplate[16];
extern const std::uint8_t readMemoryTemplate[17];

// Writes an adopted model byte into the templates (HostIdentityReply byte 6; byte 3 of Ack,
// BeginUpdate, WriteBlock head and EndUpdate). Takes txLock itself.
void WriteModelIntoTemplates(std::uint8_t model);

// Assemblers: each copies its template into txBuffer, fills it in and returns the message
// length. The caller holds txLock and sends txBuffer before releasing it.
std::int32_t AssembleAck();
std::int32_t AssembleBeginUpdate();
std::int32_t AssembleEndUpdate();
// Returns -1 (nothing written) for a length outside 0 to kMaxBlockLength.
std::int32_t AssembleWriteBlock(std::uint8_t model, const std::uint8_t* data, std::int32_t address,
                                std::int32_t length);
std::int32_t AssembleEraseRegion(std::uint8_t model, std::int32_t address, std::int32_t size);
std::int32_t AssembleReadMemory(std::uint8_t model, std::int32_t address, std::int32_t length);

// Gives modelId and the templates their start values. Done once at static initialisation,
// before any thread exists; the process keeps what a run adopts from then on.
void InitProtocolState();

}  // namespace vkt3
