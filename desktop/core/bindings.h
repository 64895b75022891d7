#pragma once
// Binding of the application's operations to the page by name.
//
// Each subsystem file defines `void bindXxx(Bindings& b)` and registers its
// operations with typed lambdas:
//
//   b.add("OpenProject", [](App& app, std::string path) { return openProject(app, path); });
//
// Arguments arrive as a JSON array and are decoded into the lambda's parameter
// types; a wrong count or type rejects the call with a clear text. The result
// is encoded to JSON (void gives null); a RawJson result is already encoded and
// goes out as it stands. A thrown std::exception rejects the call with its
// what() text, which the page receives as the error: this is the one place
// where the program's failures become replies, so operations throw rather than
// return error texts.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.h"
#include "core/app.h"

namespace pell {

// An operation failure whose text reaches the page unchanged.
struct OpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(App&, A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

// An integer argument of type T: a JSON integer, or a float with no fraction,
// within T's range (checked before any conversion, which would be undefined
// behaviour out of range).
template <typename T>
T integerArg(const json& v) {
  using Limits = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) throw std::out_of_range("integer out of range");
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < static_cast<int64_t>(Limits::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max())))
      throw std::out_of_range("integer out of range");
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != std::trunc(d)) throw std::invalid_argument("integer expected");  // also NaN and infinities
    // [min, 2^digits) holds exactly the doubles that convert to T.
    if (!(d >= static_cast<double>(Limits::min()) && d < std::ldexp(1.0, Limits::digits)))
      throw std::out_of_range("integer out of range");
    return static_cast<T>(d);
  }
  throw std::invalid_argument("integer expected");
}

template <typename T>
T decodeArg(const json& v, size_t index, const std::string& op) {
  try {
    if constexpr (std::is_same_v<T, json>) {
      return v;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) throw std::invalid_argument("boolean expected");
      return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      return integerArg<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) throw std::invalid_argument("number expected");
      return v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) throw std::invalid_argument("string expected");
      return v.get<std::string>();
    } else {
      return v.get<T>();
    }
  } catch (const std::exception& e) {
    throw OpError(op + ": argument " + std::to_string(index + 1) + ": " + e.what());
  }
}

template <typename Tuple, size_t... I>
Tuple decodeArgs(const json& args, const std::string& op, std::index_sequence<I...>) {
  return Tuple{decodeArg<std::tuple_element_t<I, Tuple>>(args[I], I, op)...};
}
}  // namespace detail

class Bindings {
 public:
  // One bound operation: decodes the arguments, runs, and answers the value.
  class Handler {
   public:
    using Fn = std::function<std::variant<json, RawJson>(App&, const json& args)>;
    Handler() = default;
    explicit Handler(Fn fn) : fn_(std::move(fn)) {}

    // The reply value as the page receives it (compact JSON text). Throws
    // what the operation throws.
    std::string encoded(App& app, const json& args) const {
      auto v = fn_(app, args);
      if (auto* raw = std::get_if<RawJson>(&v)) return std::move(raw->text);
      return dumpCompact(std::get<json>(v));
    }
    // The reply value decoded, for callers inside the process. Throws what
    // the operation throws.
    json operator()(App& app, const json& args) const {
      auto v = fn_(app, args);
      if (auto* raw = std::get_if<RawJson>(&v)) return json::parse(raw->text);
      return std::move(std::get<json>(v));
    }

   private:
    Fn fn_;
  };

  // Registers `fn` (App& first, then its arguments) under `name`, replacing an
  // earlier one of that name; never fails.
  template <typename F>
  void add(const std::string& name, F fn) {
    using traits = detail::fn_traits<F>;
    using Args = typename traits::args;
    using R = typename traits::result;
    constexpr size_t arity = std::tuple_size_v<Args>;
    handlers_[name] = Handler([name, fn](App& app, const json& args) -> std::variant<json, RawJson> {
      if (!args.is_array() || args.size() != arity)
        throw OpError(name + ": expected " + std::to_string(arity) + " argument(s)");
      Args decoded = detail::decodeArgs<Args>(args, name, std::make_index_sequence<arity>{});
      if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&&... a) { fn(app, std::forward<decltype(a)>(a)...); }, std::move(decoded));
        return json(nullptr);
      } else if constexpr (std::is_same_v<R, RawJson>) {
        return std::apply([&](auto&&... a) { return fn(app, std::forward<decltype(a)>(a)...); }, std::move(decoded));
      } else {
        R r = std::apply([&](auto&&... a) { return fn(app, std::forward<decltype(a)>(a)...); }, std::move(decoded));
        return json(std::move(r));
      }
    });
  }

  // Registers an operation that reads its argument array itself (one whose
  // arguments may be left out); it throws OpError for arguments it cannot
  // use. Never fails.
  void addRaw(const std::string& name, std::function<json(App&, const json& args)> fn) {
    handlers_[name] = Handler(
        [fn = std::move(fn)](App& app, const json& args) -> std::variant<json, RawJson> { return fn(app, args); });
  }

  // The operation of that name; nullptr when there is none.
  const Handler* find(const std::string& name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Handler>& all() const { return handlers_; }

 private:
  std::map<std::string, Handler> handlers_;
};

// Every bound operation of the program (binding_list.cpp), registered on first use.
Bindings& allBindings();

}  // namespace pell
