// Page calls as the bridge takes them: the nesting check, the body parse, and
// the arguments decoded as each parameter type an operation can have.
#include <exception>

#include "base/json.h"
#include "fuzz_input.h"
#include "core/bindings.h"

namespace {

template <typename T>
void decodeAs(const pell::json& v) {
  try {
    (void)pell::detail::decodeArg<T>(v, 0, "Fuzz");
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  if (!pell::jsonNestedWithin(in, 64)) return 0;  // the bridge refuses these before parsing
  pell::json body = pell::json::parse(in, nullptr, false);
  if (body.is_discarded()) return 0;
  const pell::json args = body.is_object() && body.contains("args") ? body["args"] : body;
  if (!args.is_array()) return 0;
  // The bridge checks an operation's argument count before decoding, and no
  // operation takes more than a few: decoding thousands of arguments as every
  // type would only spend the run on thrown exceptions.
  for (size_t i = 0; i < args.size() && i < 16; ++i) {
    const auto& v = args[i];
    decodeAs<bool>(v);
    decodeAs<int>(v);
    decodeAs<unsigned>(v);
    decodeAs<int64_t>(v);
    decodeAs<uint64_t>(v);
    decodeAs<double>(v);
    decodeAs<std::string>(v);
    decodeAs<pell::json>(v);
  }
  return 0;
}
