/*
 * Builds every outgoing SysEx message. Each assembler copies a template into the shared txBuffer,
 * puts a model byte at offset 3, fills in its septet-encoded fields and returns the length that
 * the caller then sends. The mutable templates are filled from constant images once at static
 * initialisation, and WriteModelIntoTemplates later patches their model bytes; both run under
 * txLock, as the assemblers' callers do. Ack, BeginUpdate and EndUpdate take the model byte from
 * modelId, while WriteBlock, EraseRegion and ReadMemory take it as an argument.
 */
#include "protocol/messages.h"

#include <cstring>

#include "protocol/septets.h"

namespace vkt3 {
namespace {

constexpr std::uint8_t kHostIdentityReplyStart[15] = {
    0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x00, 0x00, 0x00, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};
constexpr std::uint8_t kAckStart[7] = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
constexpr std::uint8_t kBeginUpdateStart[6] = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
constexpr std::uint8_t kWriteBlockHeadStart[5] = {0xF0, 0x52, 0x00, 0x00, 0x02};
constexpr std::uint8_t kEndUpdateStart[6] = {0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7};

// Offset of the model byte in manufacturer messages. The host identity reply carries its model
// byte at offset 6 instead.
constexpr int kModelByte = 3;

// Copies a six- or seven-byte template with the current model byte in place.
std::int32_t AssembleShort(const std::uint8_t* message, std::int32_t length) {
    std::memcpy(txBuffer, message, static_cast<std::size_t>(length));
    // Overwrites whatever model byte the template holds with the current modelId, so these short
    // messages follow AdoptModel even before the templates are patched.
    txBuffer[kModelByte] = modelId.load();
    return length;
}

}  // namespace

std::atomic<std::uint8_t> modelId{kInitialModelId};
// Sized for the largest WriteBlock, which also covers every shorter message assembled here.
std::uint8_t txBuffer[kTxBufferSize];
std::mutex txLock;

std::uint8_t identityRequestTemplate[6] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
std::uint8_t hostIdentityReplyTemplate[15];
std::uint8_t ackTemplate[7];
std::uint8_t beginUpdateTemplate[6];
std::uint8_t writeBlockHeadTemplate[5];
std::uint8_t endUpdateTemplate[6];
const std::uint8_t eraseRegionTemplate[16] = {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
const std::uint8_t readMemoryTemplate[17] = {0xF0, 0x52, 0x00, 0x00, 0x60, 0x30, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};

namespace {
// The mutable templates start from their constant images; done at static initialisation so
// they are ready before any thread exists.
const bool templatesReady = [] {
    // modelId, txLock and the constant images are all constant-initialised, so they are ready when
    // this runs during dynamic initialisation.
    InitProtocolState();
    return true;
}();
}  // namespace

void InitProtocolState() {
    TxGuard guard(txLock);
    // modelId is reset together with the templates, so one call returns both to their start state.
    modelId = kInitialModelId;
    std::memcpy(hostIdentityReplyTemplate, kHostIdentityReplyStart, sizeof kHostIdentityReplyStart);
    std::memcpy(ackTemplate, kAckStart, sizeof kAckStart);
    std::memcpy(beginUpdateTemplate, kBeginUpdateStart, sizeof kBeginUpdateStart);
    std::memcpy(writeBlockHeadTemplate, kWriteBlockHeadStart, sizeof kWriteBlockHeadStart);
    std::memcpy(endUpdateTemplate, kEndUpdateStart, sizeof kEndUpdateStart);
}

void WriteModelIntoTemplates(std::uint8_t model) {
    TxGuard guard(txLock);
    // The host identity reply carries the model byte at offset 6, not kModelByte.
    hostIdentityReplyTemplate[6] = model;
    ackTemplate[kModelByte] = model;
    beginUpdateTemplate[kModelByte] = model;
    writeBlockHeadTemplate[kModelByte] = model;
    endUpdateTemplate[kModelByte] = model;
}

std::int32_t AssembleAck() {
    return AssembleShort(ackTemplate, sizeof ackTemplate);
}

std::int32_t AssembleBeginUpdate() {
    return AssembleShort(beginUpdateTemplate, sizeof beginUpdateTemplate);
}

std::int32_t AssembleEndUpdate() {
    return AssembleShort(endUpdateTemplate, sizeof endUpdateTemplate);
}

std::int32_t AssembleWriteBlock(std::uint8_t model, const std::uint8_t* data, std::int32_t address,
                                std::int32_t length) {
    // The length is checked before any byte is written, so a rejected call leaves txBuffer
    // untouched.
    if (length < 0 || length > kMaxBlockLength) {
        return -1;
    }
    std::memcpy(txBuffer, writeBlockHeadTemplate, sizeof writeBlockHeadTemplate);
    txBuffer[kModelByte] = model;
    // Layout: head at 0 to 4, address at 5 to 9, length at 10 to 11, packed data from 12, five
    // checksum septets, then F7. For 10 data bytes this gives 12 packed bytes, the checksum at 24
    // to 28, F7 at 29 and 30 bytes in all.
    EncodeSeptets32(static_cast<std::uint32_t>(address), txBuffer + 5);
    EncodeSeptets14(static_cast<std::uint32_t>(length), txBuffer + 10);
    const std::int32_t packed = PackSeptets(txBuffer + 12, data, length);
    // The checksum covers the unpacked data, so the receiver checks it after unpacking.
    EncodeSeptets32(Crc32(data, static_cast<std::uint32_t>(length)), txBuffer + 12 + packed);
    txBuffer[17 + packed] = kSysExEnd;
    return packed + 18;
}

std::int32_t AssembleEraseRegion(std::uint8_t model, std::int32_t address, std::int32_t size) {
    std::memcpy(txBuffer, eraseRegionTemplate, sizeof eraseRegionTemplate);
    txBuffer[kModelByte] = model;
    // Address at 5 to 9 and size at 10 to 14; F7 stays at 15 from the template.
    EncodeSeptets32(static_cast<std::uint32_t>(address), txBuffer + 5);
    EncodeSeptets32(static_cast<std::uint32_t>(size), txBuffer + 10);
    return sizeof eraseRegionTemplate;
}

std::int32_t AssembleReadMemory(std::uint8_t model, std::int32_t address, std::int32_t length) {
    std::memcpy(txBuffer, readMemoryTemplate, sizeof readMemoryTemplate);
    txBuffer[kModelByte] = model;
    // The fields start one byte later than in EraseRegion because byte 5 keeps the template's
    // value: address at 6 to 10, length at 11 to 15.
    EncodeSeptets32(static_cast<std::uint32_t>(address), txBuffer + 6);
    EncodeSeptets32(static_cast<std::uint32_t>(length), txBuffer + 11);
    return sizeof readMemoryTemplate;
}

}  // namespace vkt3
