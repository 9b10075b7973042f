#include "clientshared/defaults_codec.h"

#include "runtime/rt_helpers.h"

namespace zelk::cs {

nlohmann::json DefaultsCodec<Bytes>::encode(const Bytes& v) {
    return {{"$data", rt::encode_base64(v.data(), v.size())}};
}

std::optional<Bytes> DefaultsCodec<Bytes>::decode(const nlohmann::json& j) {
    if (!j.is_object() || j.size() != 1 || !j.contains("$data") || !j["$data"].is_string()) {
        return std::nullopt;
    }
    const auto text = j["$data"].get<std::string>();
    const std::string raw = rt::decode_base64(text);
    // The decoder stops at the first stray character; such text is no data.
    if (rt::encode_base64(raw) != text) {
        return std::nullopt;
    }
    return Bytes(raw.begin(), raw.end());
}

}  // namespace zelk::cs
