#pragma once

// The one way in for JSON that comes from outside the process: service replies, stored units, engine replies and
// events, action parameters, texts from the GUI. The JSON library copies, compares, prints and converts documents
// recursively, so a document nested a few tens of thousands of levels deep ends the process on a stack
// overflow. These readers refuse such a document while parsing it: nothing deeper than the limit is ever built.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zelk {

// Nesting of arrays and objects: the outermost container is level 1. The deepest real documents nest 8 levels: a
// configuration reply down to the process list of an application rule, an engine reply down to a quarantined
// item. 64 leaves a wide margin for documents to grow, while every recursive walk of the library (copy, compare,
// print) stays within a few kilobytes of stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one document strictly: no comments, nothing but white space after it. Throws
// nlohmann::json::parse_error for text that is not JSON and for a document nested deeper than kMaxJsonDepth.
nlohmann::json parse_json(std::string_view text);

// Whether a parse error of these readers is the refusal of a document nested deeper than kMaxJsonDepth (the text
// may be JSON), not of text that is not JSON.
bool is_nesting_refusal(const nlohmann::json::parse_error& error);
// The refusal's reason: "JSON nested deeper than 64 levels".
std::string nesting_refusal_text();

// Overwrites every string value of the document, at any depth, and empties it: for a document that held a secret,
// before it is freed. Member names, numbers and the shape stay.
void wipe_json_strings(nlohmann::json& document) noexcept;

// The same, answering a discarded value (is_discarded()) where parse_json throws.
nlohmann::json parse_json_or_discarded(std::string_view text) noexcept;

// For a document that carries independent records, such as the actions of a reply: the containers at nesting
// level `record_level` (3 for the objects in the arrays of a top-level object) are the records. A record that
// nests deeper than kMaxJsonDepth is taken out of the document and handed to `on_too_deep` with what was read of
// it (the too deep values left out); the rest of the document is kept. Everything else as parse_json.
nlohmann::json parse_json_records(std::string_view text, std::size_t record_level,
                                  const std::function<void(nlohmann::json&& partial)>& on_too_deep);

// The same, keeping at most `max_list_items` items of each list whose items sit at the records' level: later
// items are read past without being built, and counted in `left_out`. A reply that lists thousands of records
// costs no more memory than the kept ones.
nlohmann::json parse_json_records(std::string_view text, std::size_t record_level,
                                  const std::function<void(nlohmann::json&& partial)>& on_too_deep,
                                  std::size_t max_list_items, std::size_t& left_out);

// Called with each scalar item (string, number, boolean, null) of a list whose items sit at the records' level, as
// it is read, with the key of that list in its object ("" for a list that is no object's member). Answering true
// takes the item: it is not built into the document and not counted against `max_list_items`. A long list of
// short items (identifiers) is then handled without holding it.
using ScalarItemTaker = std::function<bool(std::string_view list_key, nlohmann::json& item)>;

// The same, handing the scalar items of those lists to `take_scalar` first.
nlohmann::json parse_json_records(std::string_view text, std::size_t record_level,
                                  const std::function<void(nlohmann::json&& partial)>& on_too_deep,
                                  std::size_t max_list_items, std::size_t& left_out,
                                  const ScalarItemTaker& take_scalar);

}  // namespace zelk
