/*
 * Checks one golden row: builds the named message, feeds it the row's text or bytes, then compares
 * wire bytes, size, one-line text and library logs with what the row expects. run_golden drives
 * the check, with new_message for instances and from_hex and to_hex to bring both sides of a byte
 * comparison into one spelling. A ProtobufLogCapture lives for the length of the row; its static
 * handler reaches it through a file-level pointer, so captures must not overlap.
 */
#include "proto/testing/golden_case.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

namespace zelk::proto_test {
namespace {

namespace pb = google::protobuf;

ProtobufLogCapture* g_active_capture = nullptr;

// Brings a row's hex into the spelling of to_hex, so case and spacing do not matter: "0a 0B0c"
// becomes "0A 0B 0C".
std::string normalized_hex(std::string_view hex) { return to_hex(from_hex(hex)); }

}  // namespace

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.type << (c.in == In::kText ? " text{" : " hex{") << c.input << "}";
}

std::string from_hex(std::string_view hex) {
    std::string digits;
    for (char ch : hex) {
        // Whitespace goes before the digits are paired, so a space may stand anywhere, even inside
        // a byte: "0 A" reads as 0x0A.
        if (!std::isspace(static_cast<unsigned char>(ch))) {
            digits.push_back(ch);
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be read as unsigned: a negative char would make b >> 4 an index outside
    // kDigits. 0xA5 gives 10 and 5, thus "A5".
    for (unsigned char b : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::unique_ptr<pb::Message> new_message(const std::string& full_name) {
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
    if (d == nullptr) {
        return nullptr;
    }
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    // The factory keeps the prototype; only the object made by New belongs to the caller.
    return prototype == nullptr ? nullptr : std::unique_ptr<pb::Message>(prototype->New());
}

ProtobufLogCapture::ProtobufLogCapture() : previous_(pb::SetLogHandler(&ProtobufLogCapture::handle)) {
    g_active_capture = this;
}

ProtobufLogCapture::~ProtobufLogCapture() {
    g_active_capture = nullptr;
    pb::SetLogHandler(previous_);
}

bool ProtobufLogCapture::contains(std::string_view text) const {
    for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void ProtobufLogCapture::handle(pb::LogLevel /*level*/, const char* /*file*/, int /*line*/,
                                const std::string& message) {
    if (g_active_capture != nullptr) {
        g_active_capture->lines_.push_back(message);
    }
}

void run_golden(const GoldenCase& c) {
    std::unique_ptr<pb::Message> msg = new_message(c.type);
    ASSERT_NE(msg, nullptr) << "unknown message type " << c.type;
    ProtobufLogCapture logs;

    if (c.in == In::kText) {
        pb::TextFormat::Parser parser;
        parser.AllowPartialMessage(c.parse == Parse::kPartial);
        ASSERT_TRUE(parser.ParseFromString(c.input, msg.get())) << c.input;
        EXPECT_EQ(msg->IsInitialized(), c.parse == Parse::kComplete);
        // The bytes must parse back to the same record.
        const std::string bytes = msg->SerializePartialAsString();
        std::unique_ptr<pb::Message> back = new_message(c.type);
        ASSERT_TRUE(back->ParsePartialFromString(bytes));
        EXPECT_EQ(to_hex(back->SerializePartialAsString()), to_hex(bytes));
    } else {
        const std::string bytes = from_hex(c.input);
        const bool complete = msg->ParseFromString(bytes);
        EXPECT_EQ(complete, c.parse == Parse::kComplete);
        // ParseFromString also returns false when only required fields are missing; the second,
        // partial parse tells that case from malformed input.
        if (c.parse != Parse::kComplete) {
            const bool partial = msg->ParsePartialFromString(bytes);
            EXPECT_EQ(partial, c.parse == Parse::kPartial);
            if (partial) {
                EXPECT_FALSE(msg->IsInitialized());
            }
        }
    }

    if (c.parse != Parse::kFails) {
        const std::string out = msg->SerializePartialAsString();
        EXPECT_EQ(to_hex(out), normalized_hex(c.hex));
        EXPECT_EQ(msg->ByteSizeLong(), out.size());
    }
    if (c.debug != nullptr) {
        EXPECT_EQ(msg->ShortDebugString(), c.debug);
    }
    if (c.log == nullptr) {
        // gtest evaluates the streamed front() only when the expectation fails, so there is a line
        // to show.
        EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
    } else {
        EXPECT_FALSE(logs.lines().empty()) << "expected a log naming " << c.log;
        for (const auto& l : logs.lines()) {
            EXPECT_NE(l.find(c.log), std::string::npos) << l;
        }
    }
}

}  // namespace zelk::proto_test
