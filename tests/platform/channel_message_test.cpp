/*
 * Tests the channel message type and its wire format: typed string and data values, encoding a
 * frame and decoding its payload back, refusing malformed payloads, and the assembler that cuts a
 * byte stream into frames. The helpers build bytes by hand. U32 writes a big-endian 32-bit number.
 * Header writes a kind byte, seven zero bytes, a fixed byte and an entry count. Entry writes a
 * type byte, then a length-prefixed key and a length-prefixed value.
 */
#include "ChannelMessage.h"
#include "channel_message_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Vandrel::Platform;

namespace {

// Most significant byte first, so U32(65) gives the bytes 0, 0, 0, 65.
std::string U32(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::string Header(std::uint8_t kind, std::uint32_t count)
{
    return std::string(1, static_cast<char>(kind)) + std::string(7, '\0') + "\x07" + U32(count);
}

std::string Entry(std::uint8_t type, const std::string& key, const std::string& value)
{
    return std::string(1, static_cast<char>(type)) + U32(static_cast<std::uint32_t>(key.size())) + key +
           U32(static_cast<std::uint32_t>(value.size())) + value;
}

// The sample holds a binary value containing a NUL and a 0xFF byte, an empty value, and a serial
// whose eight bytes all differ, so a byte-order or truncation slip shows.
Frame SampleFrame()
{
    Frame frame;
    frame.kind = FrameKind::kRequest;
    frame.serial = 0x0102030405060708ull;
    frame.message.SetString("source", "updater");
    frame.message.SetData("message", std::string("bin\0ary\xff", 8));
    frame.message.SetData("empty", "");
    return frame;
}

}  // namespace

TEST(ChannelMessageTest, StringAndDataValuesAreDistinctTypes)
{
    ChannelMessage message;
    message.SetString("source", "updater");
    message.SetData("message", "GETVERSION");
    ASSERT_NE(message.GetString("source"), nullptr);
    EXPECT_EQ(*message.GetString("source"), "updater");
    EXPECT_EQ(message.GetData("source"), nullptr);
    EXPECT_EQ(message.GetString("message"), nullptr);
    EXPECT_EQ(*message.GetData("message"), "GETVERSION");
    EXPECT_EQ(message.GetData("missing"), nullptr);
}

TEST(ChannelMessageTest, EncodedFrameDecodesToTheSameFrame)
{
    const Frame original = SampleFrame();
    const std::string bytes = FrameCodec::Encode(original);
    // The first four bytes are a length prefix that counts everything after them, and those bytes
    // are exactly what DecodePayload takes.
    ASSERT_EQ(bytes.substr(0, 4), U32(static_cast<std::uint32_t>(bytes.size() - 4)));
    Frame decoded;
    ASSERT_TRUE(FrameCodec::DecodePayload(bytes.data() + 4, bytes.size() - 4, decoded));
    EXPECT_EQ(decoded.kind, original.kind);
    EXPECT_EQ(decoded.serial, original.serial);
    EXPECT_EQ(decoded.message, original.message);
}

TEST(ChannelMessageTest, PayloadsThatBreakTheGrammarAreRejected)
{
    struct Row {
        const char* desc;
        std::string payload;
    };
    // A single valid entry, reused by the rows that break the entry count or repeat a key.
    const std::string good = Entry(2, "message", "x");
    // Header is 13 bytes long, so the second row keeps only 10 of them. The count rows either
    // announce 2 entries and hold 1, or announce 1 and carry trailing bytes.
    const std::vector<Row> rows = {
        {"empty payload", ""},
        {"header cut short", Header(1, 0).substr(0, 10)},
        {"kind 0", Header(0, 0)},
        {"kind 5", Header(5, 0)},
        {"unknown value type", Header(1, 1) + Entry(3, "k", "v")},
        {"key length past the end", Header(1, 1) + std::string(1, '\1') + U32(1000) + "key"},
        {"value length past the end", Header(1, 1) + std::string(1, '\2') + U32(1) + "k" + U32(0xFFFFFFFF) + "v"},
        {"fewer entries than counted", Header(1, 2) + good},
        {"bytes after the last entry", Header(1, 1) + good + "x"},
        {"a repeated key", Header(1, 2) + good + good},
    };
    for (const Row& row : rows) {
        Frame frame;
        EXPECT_FALSE(FrameCodec::DecodePayload(row.payload.data(), row.payload.size(), frame)) << row.desc;
    }
}

TEST(ChannelMessageTest, AssemblerCutsAStreamIntoFramesWhateverTheChunking)
{
    const std::string stream = FrameCodec::Encode(SampleFrame()) + FrameCodec::Encode(Frame());
    // Chunks of 1 and 7 bytes split the length prefix and the entries across Feed calls. One chunk
    // holding the whole stream delivers two frames at once.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        FrameAssembler assembler;
        std::vector<Frame> frames;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            assembler.Feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
            Frame frame;
            while (assembler.Next(frame) == FrameAssembler::Status::kFrame)
                frames.push_back(frame);
        }
        ASSERT_EQ(frames.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(frames[0].message, SampleFrame().message) << "chunk " << chunk;
        EXPECT_EQ(frames[1].kind, FrameKind::kMessage) << "chunk " << chunk;
    }
}

TEST(ChannelMessageTest, AssemblerRefusesAnOversizedFrameBeforeItsPayloadAndStaysBounded)
{
    // The limit is 64 bytes, so a prefix announcing 65 is refused as soon as the prefix arrives,
    // before any payload.
    FrameAssembler assembler(64);
    const std::string prefix = U32(65);
    assembler.Feed(prefix.data(), prefix.size());
    Frame frame;
    EXPECT_EQ(assembler.Next(frame), FrameAssembler::Status::kOversized);

    FrameAssembler bounded(64);
    const std::string flood(1000, 'x');
    bounded.Feed(flood.data(), flood.size());
    // The flood's first four bytes read as a length far above 64. Room then falls to 0 instead of
    // the buffer growing.
    EXPECT_EQ(bounded.Room(), 0u);  // at most the limit plus the prefix was kept
    EXPECT_NE(bounded.Next(frame), FrameAssembler::Status::kFrame);
}

TEST(ChannelMessageTest, AssemblerReportsAMalformedPayload)
{
    FrameAssembler assembler;
    // The prefix announces 3 bytes and 3 follow, so the frame is complete, but its payload is too
    // short to hold a header.
    const std::string bad = U32(3) + "abc";
    assembler.Feed(bad.data(), bad.size());
    Frame frame;
    EXPECT_EQ(assembler.Next(frame), FrameAssembler::Status::kMalformed);
}
