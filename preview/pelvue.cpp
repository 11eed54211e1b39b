// The preview source library: its class factory and the four exports through which the platform's
// class-id creation finds it and it registers itself.

#include "preview/U_OrvPushPreview.h"

#include <new>

// Exported with unmangled names, so that the functions can be looked up by name.
#define PELVUE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Locks from several callers add up; each needs its own unlock.
std::atomic<int> g_serverLocks{0};

class TPushPreviewFactory final : public IClassFactory {
public:
  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (!(iid == IID_IClassFactory) && !(iid == MediaGuids::IID_IUnknown)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // One factory for the library's lifetime.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  // A new filter starts with one reference, QueryInterface adds the caller's, and Release drops
  // the first. When the filter lacks the interface, that Release takes the count to 0 and deletes
  // it.
  HRESULT CreateInstance(IUnknownLike* outer, const TGuid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    TOrvPushPreview* filter = new (std::nothrow) TOrvPushPreview;
    if (filter == nullptr) return E_OUTOFMEMORY;
    const HRESULT result = filter->QueryInterface(iid, object);
    filter->Release();
    return result;
  }
  HRESULT LockServer(bool lock) override {
    g_serverLocks += lock ? 1 : -1;
    return S_OK;
  }
};

TPushPreviewFactory g_factory;

}  // namespace

PELVUE_EXPORT HRESULT DllGetClassObject(const TGuid* clsid, const TGuid* iid, void** object) {
  if (clsid == nullptr || iid == nullptr || object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(*clsid == CLSID_PushPreview)) return CLASS_E_CLASSNOTAVAILABLE;
  // The factory is a static object, so handing it out allocates nothing and its constant reference
  // counts suffice.
  return g_factory.QueryInterface(*iid, object);
}

PELVUE_EXPORT HRESULT DllCanUnloadNow() {
  // Live filters and held locks both keep the library loaded, since their callers still run its
  // code.
  return TOrvPushPreview::ObjectCount > 0 || g_serverLocks > 0 ? S_FALSE : S_OK;
}

PELVUE_EXPORT HRESULT DllRegisterServer() {
  // The address of a function in this library identifies the library's own file, not the program
  // that loaded it.
  const std::string path = ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (path.empty()) return SELFREG_E_CLASS;
  return RegisterInprocServer(CLSID_PushPreview, kPushPreviewFilterName, path, "Both");
}

PELVUE_EXPORT HRESULT DllUnregisterServer() { return UnregisterInprocServer(CLSID_PushPreview); }
