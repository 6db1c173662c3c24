#pragma once
// Owning COM pointers and the small handler objects WebView2 calls back through.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "webview2_api.hpp"
#include "wide.hpp"

namespace tessaline::platform::win {

// Holds one reference to a C-style COM object.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* adopted) : ptr_(adopted) {}
  Com(const Com& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->lpVtbl->AddRef(ptr_);
  }
  Com(Com&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Com() { reset(); }

  // Takes a borrowed pointer (an argument of a callback) and keeps it.
  static Com retain(T* borrowed) {
    if (borrowed != nullptr) borrowed->lpVtbl->AddRef(borrowed);
    return Com(borrowed);
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T** out() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (T* held = std::exchange(ptr_, nullptr)) held->lpVtbl->Release(held);
  }

  // The same object under another of its interfaces, or nothing.
  template <class U>
  Com<U> as() const {
    Com<U> other;
    if (ptr_ != nullptr) {
      void* raw = nullptr;
      if (SUCCEEDED(ptr_->lpVtbl->QueryInterface(ptr_, U::iid, &raw))) *other.out() = static_cast<U*>(raw);
    }
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

// A string the runtime allocated with CoTaskMemAlloc, as UTF-8; the memory is freed.
inline std::string take_com_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = from_wide(text);
  ::CoTaskMemFree(text);
  return out;
}

// A callback object for one of WebView2's handler interfaces: IUnknown plus Invoke, which calls
// `fn`. Made with one reference, which the maker drops after handing it over.
template <class Interface>
class Handler final : public Interface {
 public:
  using First = typename Interface::FirstArg;
  using Second = typename Interface::SecondArg;
  using Fn = std::function<HRESULT(First, Second)>;

  static Com<Interface> make(Fn fn) { return Com<Interface>(new Handler(std::move(fn))); }

 private:
  explicit Handler(Fn fn) : fn_(std::move(fn)) { this->lpVtbl = &kVtbl; }

  static HRESULT STDMETHODCALLTYPE query(Interface* self, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::iid)) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Interface* self) { return ++static_cast<Handler*>(self)->refs_; }
  static ULONG STDMETHODCALLTYPE release(Interface* self) {
    auto* handler = static_cast<Handler*>(self);
    const ULONG left = --handler->refs_;
    if (left == 0) delete handler;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Interface* self, First first, Second second) {
    return static_cast<Handler*>(self)->fn_(first, second);
  }

  static constexpr typename Interface::Vtbl kVtbl{&query, &add_ref, &release, &invoke};
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

}  // namespace tessaline::platform::win
