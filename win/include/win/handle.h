// Owners of system handles: each closes what it holds when it goes out of
// scope, moves but never copies, and tells an empty handle from a held one.
//
//   win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
//   if (!snap) return Error::System("cannot list the processes");
//
//   win::RegKey key;
//   LONG r = RegOpenKeyExW(root, path, 0, KEY_READ, key.put());
//
//   win::ComPtr<IShellLinkW> link;
//   CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(link.put()));
//
// put() empties the owner and hands out the address of its slot, for the
// system calls that return a handle through a pointer.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace vexl::win {

// One owner for every kind of handle; Traits says what is empty, what is
// valid and how to close.
template <class T, class Traits>
class Owner {
 public:
  Owner() = default;
  explicit Owner(T value) : FValue(value) {}
  ~Owner() { reset(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  Owner(Owner&& other) noexcept : FValue(other.release()) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T get() const { return FValue; }
  explicit operator bool() const { return Traits::Valid(FValue); }
  // Gives up ownership without closing.
  T release() { return std::exchange(FValue, Traits::Empty()); }
  void reset(T value = Traits::Empty()) {
    const T old = std::exchange(FValue, value);
    if (Traits::Valid(old)) Traits::Close(old);
  }
  T* put() {
    reset();
    return &FValue;
  }

 private:
  T FValue = Traits::Empty();
};

// Kernel objects: processes, threads, files, events, snapshots. Both null
// and INVALID_HANDLE_VALUE mean "none", as the system's calls return either.
struct HandleTraits {
  static HANDLE Empty() { return nullptr; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
using Handle = Owner<HANDLE, HandleTraits>;

// An opened registry key (never one of the predefined roots).
struct RegKeyTraits {
  static HKEY Empty() { return nullptr; }
  static bool Valid(HKEY h) { return h != nullptr; }
  static void Close(HKEY h) { ::RegCloseKey(h); }
};
using RegKey = Owner<HKEY, RegKeyTraits>;

// The service manager or a service.
struct ServiceTraits {
  static SC_HANDLE Empty() { return nullptr; }
  static bool Valid(SC_HANDLE h) { return h != nullptr; }
  static void Close(SC_HANDLE h) { ::CloseServiceHandle(h); }
};
using ServiceHandle = Owner<SC_HANDLE, ServiceTraits>;

// A loaded library (also one loaded as a data file).
struct ModuleTraits {
  static HMODULE Empty() { return nullptr; }
  static bool Valid(HMODULE h) { return h != nullptr; }
  static void Close(HMODULE h) { ::FreeLibrary(h); }
};
using Module = Owner<HMODULE, ModuleTraits>;

// Memory the shell or COM hands out (item lists, strings).
template <class T>
struct CoTaskMemTraits {
  static T* Empty() { return nullptr; }
  static bool Valid(T* p) { return p != nullptr; }
  static void Close(T* p) { ::CoTaskMemFree(p); }
};
template <class T>
using CoTaskMem = Owner<T*, CoTaskMemTraits<T>>;

// A pen, brush, font or bitmap.
template <class T>
struct GdiTraits {
  static T Empty() { return nullptr; }
  static bool Valid(T h) { return h != nullptr; }
  static void Close(T h) { ::DeleteObject(h); }
};
template <class T>
using GdiObject = Owner<T, GdiTraits<T>>;

// A memory device context (CreateCompatibleDC).
struct MemoryDCTraits {
  static HDC Empty() { return nullptr; }
  static bool Valid(HDC h) { return h != nullptr; }
  static void Close(HDC h) { ::DeleteDC(h); }
};
using MemoryDC = Owner<HDC, MemoryDCTraits>;

// The device context of a window, released to its window at the end.
class WindowDC {
 public:
  explicit WindowDC(HWND window) : FWindow(window), FDC(::GetDC(window)) {}
  ~WindowDC() {
    if (FDC) ::ReleaseDC(FWindow, FDC);
  }
  WindowDC(const WindowDC&) = delete;
  WindowDC& operator=(const WindowDC&) = delete;
  HDC get() const { return FDC; }
  explicit operator bool() const { return FDC != nullptr; }

 private:
  HWND FWindow;
  HDC FDC;
};

// An object selected into a device context, and selected out again.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) : FDC(dc), FOld(::SelectObject(dc, object)) {}
  ~SelectedObject() { ::SelectObject(FDC, FOld); }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC FDC;
  HGDIOBJ FOld;
};

// A COM interface pointer: one reference, released at the end.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* p) : FPtr(p) {}
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& other) : FPtr(other.FPtr) {
    if (FPtr) FPtr->AddRef();
  }
  ComPtr& operator=(const ComPtr& other) {
    if (other.FPtr) other.FPtr->AddRef();
    reset(other.FPtr);
    return *this;
  }
  ComPtr(ComPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.FPtr, nullptr));
    return *this;
  }

  T* get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  void reset(T* p = nullptr) {
    T* old = std::exchange(FPtr, p);
    if (old) old->Release();
  }
  T** put() {
    reset();
    return &FPtr;
  }
  // Another interface of the same object; empty when it has none.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> other;
    if (FPtr) FPtr->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* FPtr = nullptr;
};

// COM on this thread for the lifetime of the object.
class ComApartment {
 public:
  explicit ComApartment(DWORD model = COINIT_APARTMENTTHREADED) : FResult(::CoInitializeEx(nullptr, model)) {}
  ~ComApartment() {
    if (SUCCEEDED(FResult)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ok() const { return SUCCEEDED(FResult); }
  HRESULT Result() const { return FResult; }

 private:
  HRESULT FResult;
};

}  // namespace vexl::win
