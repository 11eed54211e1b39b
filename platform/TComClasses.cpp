/*
 * Turns a class id into a live object by way of a registry entry and a shared library. Creation
 * runs in one direction: the id gives a key, the key or a fallback file gives a path, the path
 * gives a loaded library, and the library's factory makes the object. The registration functions
 * write the same keys that the path lookup reads, so both sides must keep to ClassKey and its
 * InprocServer32 subkey. The table of loaded libraries is the state shared between calls, and a
 * mutex guards it.
 */
#include "platform/TComClasses.h"

#include "platform/TRegistryStore.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

struct TLoadedLibrary {
  void* Handle = nullptr;
  TDllGetClassObject GetClassObject = nullptr;
};

// Opens a library once; later calls return the same handle.
HRESULT LoadServer(const std::string& path, TLoadedLibrary& loaded, std::string* why) {
  static std::mutex lock;
  static std::map<std::string, TLoadedLibrary> libraries;
  // Held across dlopen as well as the lookup, so two threads asking for the same path can't both
  // load it and add it.
  std::lock_guard guard(lock);
  if (auto found = libraries.find(path); found != libraries.end()) {
    loaded = found->second;
    return S_OK;
  }
  // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not in a later
  // call into the library. RTLD_LOCAL keeps one server's exports from satisfying another's
  // symbols.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (why) *why = dlerror();
    return CO_E_DLLNOTFOUND;
  }
  auto getClassObject = reinterpret_cast<TDllGetClassObject>(dlsym(handle, "DllGetClassObject"));
  if (getClassObject == nullptr) {
    if (why) *why = path + " has no DllGetClassObject";
    dlclose(handle);
    return CO_E_DLLNOTFOUND;
  }
  // Only a library with its entry point found is stored; after a failure the next call tries the
  // path again.
  loaded = libraries[path] = TLoadedLibrary{handle, getClassObject};
  return S_OK;
}

}  // namespace

std::string GuidToString(const TGuid& guid) {
  // The text takes 38 characters and the terminator, 39 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string ComErrorText(HRESULT result) {
  const char* text = "Unspecified error";
  switch (result) {
    case S_OK: text = "The operation completed successfully"; break;
    case E_NOINTERFACE: text = "No such interface supported"; break;
    case E_POINTER: text = "Invalid pointer"; break;
    case E_OUTOFMEMORY: text = "Not enough storage is available to complete this operation"; break;
    case E_INVALIDARG: text = "The parameter is incorrect"; break;
    case E_NOTIMPL: text = "Not implemented"; break;
    case CLASS_E_NOAGGREGATION: text = "Class does not support aggregation"; break;
    case CLASS_E_CLASSNOTAVAILABLE: text = "ClassFactory cannot supply requested class"; break;
    case REGDB_E_CLASSNOTREG: text = "Class not registered"; break;
    case CO_E_DLLNOTFOUND: text = "DLL for class not found"; break;
    // An unlisted code keeps the general text; the hex digits still identify it.
    // REGDB_E_CLASSNOTREG gives "Class not registered (80040154)".
    default: break;
  }
  char code[16];
  std::snprintf(code, sizeof code, "%08X", static_cast<uint32_t>(result));
  return std::string(text) + " (" + code + ")";
}

std::string ClassKey(const TGuid& clsid) { return "Software\\Classes\\CLSID\\" + GuidToString(clsid); }

std::filesystem::path RunningProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // On failure the empty path switches off the fallback in InprocServerPath.
  return error ? std::filesystem::path() : program.parent_path();
}

std::string InprocServerPath(const TGuid& clsid, std::string_view ownLibrary, const std::filesystem::path& programFolder) {
  TRegistryKey key(TRegistryScope::Machine);
  if (key.OpenKeyReadOnly(ClassKey(clsid) + "\\InprocServer32")) {
    const std::optional<std::string> registered = key.ReadString("");
    // The registered path is returned without a check that the file exists, so a stale one ends in
    // CO_E_DLLNOTFOUND and not in the fallback. An empty value counts as no registration.
    if (registered && !registered->empty()) return *registered;
  }
  if (ownLibrary.empty() || programFolder.empty()) return {};
  const std::filesystem::path beside = programFolder / ownLibrary;
  std::error_code error;
  return std::filesystem::is_regular_file(beside, error) ? beside.string() : std::string();
}

HRESULT CoCreateInstance(const TGuid& clsid, const TGuid& iid, void** object, std::string* why,
                         std::string_view ownLibrary) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  const std::string path = InprocServerPath(clsid, ownLibrary, RunningProgramFolder());
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  TLoadedLibrary library;
  // Only this step fills `why`; the other failures leave it untouched.
  if (HRESULT loaded = LoadServer(path, library, why); !Succeeded(loaded)) return loaded;
  IClassFactory* factory = nullptr;
  HRESULT result = library.GetClassObject(&clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (!Succeeded(result)) return result;
  TComPtr<IClassFactory> held(factory);
  return held->CreateInstance(nullptr, iid, object);
}

HRESULT RegisterInprocServer(const TGuid& clsid, std::string_view name, std::string_view libraryPath,
                             std::string_view threadingModel) {
  TRegistryKey key(TRegistryScope::Machine);
  if (!key.OpenKey(ClassKey(clsid), true) || !key.WriteString("", name)) return SELFREG_E_CLASS;
  if (!key.OpenKey(ClassKey(clsid) + "\\InprocServer32", true)) return SELFREG_E_CLASS;
  key.BeginUpdate();
  // The default value is the one InprocServerPath reads back.
  key.WriteString("", libraryPath);
  key.WriteString("ThreadingModel", threadingModel);
  return key.EndUpdate() ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterInprocServer(const TGuid& clsid) {
  TRegistryKey key(TRegistryScope::Machine);
  // A class that isn't registered counts as success, so unregistering twice does no harm.
  if (!key.KeyExists(ClassKey(clsid))) return S_OK;
  return key.DeleteKey(ClassKey(clsid)) ? S_OK : SELFREG_E_CLASS;
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  // The loader may report the name as it was given to dlopen, perhaps relative or a symbolic link,
  // so it is resolved here; if that fails, the raw name is returned.
  const std::filesystem::path path = std::filesystem::weakly_canonical(info.dli_fname, error);
  return error ? std::string(info.dli_fname) : path.string();
}
