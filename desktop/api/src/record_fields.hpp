#pragma once
// One description per record: each field's key, member and whether it may be absent. The reader,
// the writer and the shape the reply is read by all come from it, so a field is named once.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "fields.hpp"
#include "tessaline/common/json_writer.hpp"
#include "tessaline/desktop/api/records.hpp"

namespace tessaline::desktop::api {

// Required: absent is a fault. Defaulted: absent reads as the type's empty value (null still a
// fault). Optional members read null or absent as none.
enum class Presence { Required, Defaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence = Presence::Required;
  std::span<const std::string_view> other_names = {};  // the same field under another key
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}
template <class R, class M>
constexpr Field<R, M> or_default(std::string_view key, M R::*member) {
  return {key, member, Presence::Defaulted};
}

// Specialised for each record with `static constexpr auto fields = std::tuple{...}` in key order.
template <class R>
struct Description;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class R>
concept Described = requires { Description<R>::fields; };

template <class T>
concept RecordList = is_vector<T>::value && Described<typename T::value_type>;

template <class T>
concept OptionalRecord = is_optional<T>::value && Described<typename T::value_type>;

template <class R>
Decoded<R> read_fields(const json::Value& value);

// The shape a reply of this record is read by: its keys, nested records by their own shapes.
template <class R>
const json::Shape& described_shape();

namespace detail {

// Takes a list's items as the reader meets them: texts as they are, records read at once, so a
// long nested list never stands whole as values.
template <class M>
class ListSink final : public json::ItemSink {
 public:
  M items;
  std::expected<void, std::string> take(json::Value&& item) override {
    if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      items.push_back(std::move(item.text));  // the reader lets only texts through
    } else {
      auto record = read_fields<typename M::value_type>(item);
      if (!record) return std::unexpected(record.error());
      items.push_back(std::move(*record));
    }
    return {};
  }
};

template <class M>
std::shared_ptr<json::ItemSink> new_list_sink() {
  return std::make_shared<ListSink<M>>();
}

// The items a list's sink took while it was read; none when it was read without one.
template <class M>
M* taken_items(const json::Value* list) {
  if (list == nullptr || list->type != json::Value::Type::Array || !list->sink) return nullptr;
  auto* sink = dynamic_cast<ListSink<M>*>(list->sink.get());
  return sink ? &sink->items : nullptr;
}

template <class R, class M>
void read_one(Fields& f, const Field<R, M>& d, R& record) {
  M& out = record.*d.member;
  const bool defaulted = d.presence == Presence::Defaulted;
  if constexpr (std::is_same_v<M, std::string>) {
    out = defaulted ? f.string_or_empty(d.key) : f.required_string(d.key);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    out = f.optional_string(d.key);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    out = f.required_i64(d.key);
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    out = f.optional_i64(d.key);
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    out = f.required_i32(d.key);
  } else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) {
    out = f.optional_i32(d.key);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    out = f.required_u64(d.key);
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    out = f.optional_u64(d.key);
  } else if constexpr (std::is_same_v<M, std::optional<double>>) {
    out = f.optional_number(d.key);
  } else if constexpr (std::is_same_v<M, bool>) {
    out = defaulted ? f.bool_or_false(d.key) : f.required_bool(d.key);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (auto* taken = taken_items<M>(f.find(d.key))) out = std::move(*taken);
    else out = f.strings_or_empty(d.key);
  } else if constexpr (std::is_same_v<M, json::Value>) {
    out = f.any_or_null(d.key);
  } else if constexpr (is_vector<M>::value) {  // a list of records, always present
    using Item = typename M::value_type;
    const json::Value* list = f.find(d.key);
    if (list == nullptr) {
      if (f.ok()) f.fault("missing field `" + std::string(d.key) + "`");
    } else if (auto* taken = taken_items<M>(list)) {
      out = std::move(*taken);
    } else if (f.ok()) {
      auto items = read_list(*list, &read_fields<Item>);
      if (items) out = std::move(*items);
      else f.fault(std::string(d.key) + ": " + items.error());
    }
  } else if constexpr (is_optional<M>::value) {  // a nested record; null or absent: none
    using Item = typename M::value_type;
    if (const json::Value* nested = f.find(d.key); nested != nullptr && nested->type != json::Value::Type::Null) {
      auto item = read_fields<Item>(*nested);
      if (item) out = std::move(*item);
      else f.fault(std::string(d.key) + ": " + item.error());
    }
  } else {
    static_assert(sizeof(M) == 0, "no reader for this field type");
  }
}

// A field known under several keys: the one given is read; more than one of them is a fault.
template <class R>
void read_one_of_names(Fields& f, const Field<R, std::string>& d, R& record) {
  std::vector<std::string_view> names{d.key};
  names.insert(names.end(), d.other_names.begin(), d.other_names.end());
  const json::Value* found = nullptr;
  for (const auto name : names) {
    if (const json::Value* value = f.find(name)) {
      if (found != nullptr) {
        f.fault("duplicate field `" + std::string(d.key) + "`");
        return;
      }
      found = value;
    }
  }
  if (found == nullptr) {
    if (f.ok()) f.fault("missing field `" + std::string(d.key) + "`");
    return;
  }
  record.*d.member = f.as_string(*found, d.key).value_or("");
}

template <class T>
void append_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::optional<double>>) {
    // No JSON form for the others; the shortest text that reads back as the same number.
    out += value && std::isfinite(*value) ? nlohmann::json(*value).dump() : "null";
  } else if constexpr (is_optional<T>::value) {
    if (value) append_value(out, *value);
    else out += "null";
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      append_value(out, value[i]);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... d) {
          (
              [&] {
                if (!first) out += ',';
                first = false;
                json::append_string(out, d.key);
                out += ':';
                append_value(out, value.*d.member);
              }(),
              ...);
        },
        Description<T>::fields);
    out += '}';
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::append_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else {
    static_assert(sizeof(T) == 0, "no writer for this field type");
  }
}

template <class M>
constexpr json::Items items_of() {
  if constexpr (std::is_same_v<M, std::vector<std::string>>) return json::Items::Texts;
  else if constexpr (is_vector<M>::value) return json::Items::Objects;
  else return json::Items::Dropped;
}

template <class M>
constexpr std::size_t max_items_of() {
  return std::is_same_v<M, std::vector<std::string>> ? kMaxListedTexts : kMaxListedRecords;
}

template <class M>
constexpr auto sink_of() -> std::shared_ptr<json::ItemSink> (*)() {
  if constexpr (std::is_same_v<M, std::vector<std::string>> || RecordList<M>) return &new_list_sink<M>;
  else return nullptr;
}

template <class M>
const json::Shape* nested_shape() {
  if constexpr (RecordList<M> || OptionalRecord<M>) return &described_shape<typename M::value_type>();
  else return nullptr;
}

}  // namespace detail

template <class R>
Decoded<R> read_fields(const json::Value& value) {
  Fields f(value);
  R record;
  std::apply(
      [&](const auto&... d) {
        (
            [&] {
              if constexpr (requires { detail::read_one_of_names(f, d, record); }) {
                if (!d.other_names.empty()) return detail::read_one_of_names(f, d, record);
              }
              detail::read_one(f, d, record);
            }(),
            ...);
      },
      Description<R>::fields);
  return f.finish(std::move(record));
}

template <class R>
const json::Shape& described_shape() {
  static const std::vector<json::KnownKey> keys = [] {
    std::vector<json::KnownKey> out;
    std::apply(
        [&](const auto&... d) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<R>().*d.member)>;
                out.push_back({d.key, detail::nested_shape<M>(), detail::items_of<M>(), detail::max_items_of<M>(),
                               detail::sink_of<M>()});
                for (const auto name : d.other_names) out.push_back({name, nullptr, json::Items::Dropped});
              }(),
              ...);
        },
        Description<R>::fields);
    return out;
  }();
  static const json::Shape shape{keys};
  return shape;
}

}  // namespace tessaline::desktop::api
