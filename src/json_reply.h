// The JSON replies of the start command: one object per reply on standard
// output, laid out the way operators' scripts expect it, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeo {

// Writes one reply to standard output in a single write:
//
//   {
//       "code": 200,
//       "data": <data>,
//       "mesg": "OK"
//   }
//
// The "data" line appears only when `data` is given. `data` is an already
// encoded JSON value; it is inserted as it stands, except that each of its
// line feeds is followed by four more spaces, so a value laid out with a
// four-space indent nests one level deeper. A write failure unwinds through
// trel::Assert.
void Emit(std::int64_t code, std::optional<std::string_view> data, std::string_view mesg);

// The text Emit writes.
std::string replyText(std::int64_t code, std::optional<std::string_view> data, std::string_view mesg);

// `text` as a JSON string, quotation marks included. Safe to embed in HTML:
// <, > and & are escaped, as are U+2028 and U+2029; every byte that is not
// part of valid UTF-8 becomes \ufffd. Everything else, Chinese text included,
// stays raw UTF-8.
std::string jsonString(std::string_view text);

}  // namespace lumeo
