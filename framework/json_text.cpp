#include "framework/json_text.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace framework::json_text {

bool nested_deeper(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

using Json = nlohmann::json;

// Builds the value as the plain reader builds it, in one pass (each value placed once), with two extras:
// - Keys::Unique: the keys of each open object are kept to tell a repeated one;
// - a split array: the elements of the array directly inside the top value that `split_here` picks are
//   each built on their own and handed to `element` when complete; the array stays empty in the value.
// The keys of one open object. Most objects have a few keys, looked through in place without allocating;
// past a few they go into a set, so a large object costs no more than a set.
class KeySet {
 public:
  bool insert(const std::string& key) {
    if (many_.empty() && few_.size() < FEW) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      few_.push_back(key);
      return true;
    }
    if (many_.empty()) many_.insert(few_.begin(), few_.end());
    return many_.insert(key).second;
  }
  void clear() {
    few_.clear();
    many_.clear();
  }

 private:
  static constexpr std::size_t FEW = 16;
  std::vector<std::string> few_;
  std::set<std::string> many_;
};

class Builder {
  using Detail = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // `max_depth`: containers nested deeper stop the building (0: not checked here).
  Builder(Json& root, Keys keys, std::size_t max_depth, const std::function<bool(const TopPlace&)>* split_here,
          const std::function<bool(Json&&)>* element)
      : main_(root, false),
        unique_(keys == Keys::Unique),
        max_depth_(max_depth),
        split_here_(split_here),
        element_(element) {}

  bool null() {
    return value([](Detail& d) { return d.null(); }, [] { return Json(nullptr); });
  }
  bool boolean(bool v) {
    return value([&](Detail& d) { return d.boolean(v); }, [&] { return Json(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return value([&](Detail& d) { return d.number_integer(v); }, [&] { return Json(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return value([&](Detail& d) { return d.number_unsigned(v); }, [&] { return Json(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return value([&](Detail& d) { return d.number_float(v, text); }, [&] { return Json(v); });
  }
  bool string(Json::string_t& v) {
    return value([&](Detail& d) { return d.string(v); }, [&] { return Json(std::move(v)); });
  }
  bool binary(Json::binary_t& v) {
    return value([&](Detail& d) { return d.binary(v); }, [&] { return Json::binary(std::move(v)); });
  }

  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    if (unique_) {
      // One set per depth of objects, emptied and used again.
      if (objects_ == keys_.size()) keys_.emplace_back();
      keys_[objects_].clear();
    }
    ++objects_;
    if (splitting_) return start_part().start_object(n);
    starting();
    if (depth_++ == 0) top_is_object_ = true;
    return main_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (unique_ && objects_ > 0 && !keys_[objects_ - 1].insert(k)) repeated = true;
    if (in_element()) return part_->key(k);
    if (depth_ == 1) top_key_ = k;
    return main_.key(k);
  }
  bool end_object() {
    --containers_;
    if (objects_ > 0) --objects_;
    if (in_element()) return end_part(part_->end_object());
    --depth_;
    return main_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!deeper()) return false;
    if (splitting_) return start_part().start_array(n);
    const TopPlace place{top_is_object_, top_key_, top_index_};
    starting();
    if (depth_ == 1 && split_here_ && (*split_here_)(place)) splitting_ = true;
    if (depth_++ == 0) top_is_object_ = false;
    return main_.start_array(n);
  }
  bool end_array() {
    --containers_;
    if (in_element()) return end_part(part_->end_array());
    if (splitting_) splitting_ = false;
    --depth_;
    return main_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last, const Exception& ex) {
    return main_.parse_error(position, last, ex);
  }

  bool errored() const { return main_.is_errored(); }

  bool repeated = false;
  bool refused = false;
  bool too_deep = false;

 private:
  bool deeper() {
    if (max_depth_ != 0 && ++containers_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  bool in_element() const { return part_depth_ > 0; }

  // A scalar: sent to the builder it belongs to, or handed over whole as an element of the split array.
  template <class Send, class Make>
  bool value(Send send, Make make) {
    if (in_element()) return send(*part_);
    if (splitting_) return hand_over(make());
    starting();
    return send(main_);
  }

  // A value starts in the main value: the top one, or one directly inside it.
  void starting() {
    if (depth_ == 1 && !top_is_object_) ++top_index_;
  }

  // A container starts inside the split array: a new element, or a part of the one being built.
  Detail& start_part() {
    if (part_depth_++ == 0) part_.emplace(part_value_, false);
    return *part_;
  }
  bool end_part(bool ok) {
    if (--part_depth_ > 0) return ok;
    part_.reset();
    return ok && hand_over(std::move(part_value_));
  }
  bool hand_over(Json value) {
    part_value_ = Json();
    if ((*element_)(std::move(value))) return true;
    refused = true;
    return false;
  }

  Detail main_;
  bool unique_;
  std::size_t max_depth_;
  std::size_t containers_ = 0;  // open arrays and objects, all told
  const std::function<bool(const TopPlace&)>* split_here_;
  const std::function<bool(Json&&)>* element_;
  std::vector<KeySet> keys_;
  std::size_t objects_ = 0;  // open objects, in the main value and in an element
  std::size_t depth_ = 0;    // open containers of the main value
  bool top_is_object_ = true;
  std::string top_key_;
  std::size_t top_index_ = 0;
  bool splitting_ = false;
  std::optional<Detail> part_;
  Json part_value_;
  std::size_t part_depth_ = 0;  // open containers of the element being built
};

Result<nlohmann::json, Refusal> build(std::string_view text, Keys keys, std::size_t max_depth,
                                      const std::function<bool(const TopPlace&)>* split_here,
                                      const std::function<bool(Json&&)>* element) {
  Json value;
  Builder builder(value, keys, max_depth, split_here, element);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  if (builder.too_deep) return fail(Refusal::TooDeep);
  if (builder.refused) return fail(Refusal::Refused);
  if (!parsed || builder.errored()) return fail(Refusal::NotJson);
  if (builder.repeated) return fail(Refusal::DuplicateKey);
  return value;
}

}  // namespace

Result<nlohmann::json, Refusal> parse(std::string_view text, Keys keys, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return fail(Refusal::NotJson);
  if (nested_deeper(text, max_depth)) return fail(Refusal::TooDeep);

  if (keys == Keys::AnyRepeat) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return fail(Refusal::NotJson);
    return value;
  }

  return build(text, keys, 0, nullptr, nullptr);
}

Result<nlohmann::json, Refusal> parse_split(std::string_view text, Keys keys,
                                            const std::function<bool(const TopPlace&)>& split_here,
                                            const std::function<bool(nlohmann::json&&)>& element,
                                            std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return fail(Refusal::NotJson);
  // The bound is checked as the value is built (no second pass over a large text): nothing deeper is built.
  return build(text, keys, max_depth, &split_here, &element);
}

}  // namespace framework::json_text
