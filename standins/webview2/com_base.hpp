#pragma once
// Reference counting and interface answers for the stand-in's COM objects, the wide-string
// conversions and the task-allocated strings the interfaces hand out.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces.hpp"

namespace tessaline::standins::webview2 {

inline constexpr GUID kUnknownId = guid("00000000-0000-0000-c000-000000000046");

std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);
std::string narrow_or_empty(LPCWSTR text);
std::string guid_text(const GUID& id);
std::string hex(std::uint64_t value);
// A copy the caller frees with CoTaskMemFree, as the interfaces' out-strings are.
LPWSTR task_string(std::wstring_view text);
inline LPWSTR task_string(std::string_view text) { return task_string(widen(text)); }

// Records an interface a caller asked an object of the stand-in for and did not get.
void note_refused_interface(const char* object, const GUID& id);
// Records a call of a slot the stand-in does not implement; E_NOTIMPL.
HRESULT unsupported(const char* method);

template <class Interface>
class ComObject : public Interface {
 public:
  ComObject(const char* name, std::initializer_list<GUID> ids) : name_(name), ids_(ids) {}
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    bool known = IsEqualGUID(id, kUnknownId);
    for (const GUID& mine : ids_) known = known || IsEqualGUID(id, mine);
    if (!known) {
      *out = nullptr;
      note_refused_interface(name_, id);
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  const char* name_;
  std::vector<GUID> ids_;
  std::atomic<ULONG> references_{1};
};

// An owning pointer to a COM interface.
template <class T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* raw) {
    Ref ref;
    ref.raw_ = raw;
    return ref;
  }
  static Ref share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  Ref(const Ref& other) : raw_(other.raw_) {
    if (raw_) raw_->AddRef();
  }
  Ref(Ref&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~Ref() {
    if (raw_) raw_->Release();
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // Hands out a new reference, as an out-parameter wants.
  T* share_out() const {
    if (raw_) raw_->AddRef();
    return raw_;
  }

 private:
  T* raw_ = nullptr;
};

// The handlers registered for one event, by token.
template <class Handler>
class Handlers {
 public:
  HRESULT add(Handler* handler, EventToken* token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++next_;
    list_.emplace_back(token->value, Ref<Handler>::share(handler));
    return S_OK;
  }
  HRESULT remove(EventToken token) {
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  // A copy: a handler may remove itself while it runs.
  std::vector<Ref<Handler>> current() const {
    std::vector<Ref<Handler>> out;
    for (const auto& entry : list_) out.push_back(entry.second);
    return out;
  }
  bool empty() const { return list_.empty(); }

 private:
  std::int64_t next_ = 0;
  std::vector<std::pair<std::int64_t, Ref<Handler>>> list_;
};

}  // namespace tessaline::standins::webview2
