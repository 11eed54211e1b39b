#pragma once
// Creation of in-process objects by class id, and the registration their libraries do of
// themselves. The machine scope of the registry store maps a class id to its library:
//   Software\Classes\CLSID\{class id}                 default value: the object's name
//   Software\Classes\CLSID\{class id}\InprocServer32  default value: the library's path,
//                                                     "ThreadingModel": "Both"
// Creation loads the library (dlopen) and asks its exported DllGetClassObject for the class's
// factory. A class with no registration is found in a library the program ships beside itself, when
// the caller names it (as an installed program finds its own libraries); a registration wins.
// A library once loaded stays loaded for the rest of the process.

#include "platform/TMediaObject.h"

#include <filesystem>
#include <string>
#include <string_view>

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

constexpr TGuid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IClassFactory : public IUnknownLike {
public:
  virtual HRESULT CreateInstance(IUnknownLike* outer, const TGuid& iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

// The exports of an in-process server library.
using TDllGetClassObject = HRESULT (*)(const TGuid* clsid, const TGuid* iid, void** object);
using TDllRegisterServer = HRESULT (*)();

// "{4A4A67A9-922B-474C-9067-CE6A5CD6558E}"
std::string GuidToString(const TGuid& guid);
// The system's text for a result code ("Class not registered", ...), with the code in hex.
std::string ComErrorText(HRESULT result);

// Creates an object of a class; REGDB_E_CLASSNOTREG when the class id has no library,
// CO_E_DLLNOTFOUND when the library cannot be loaded or has no DllGetClassObject, else what the
// library's factory answers. `why` (optional) gets the loader's message. `ownLibrary` (a file name,
// optional) is the class's library beside the program, used when the class has no registration.
HRESULT CoCreateInstance(const TGuid& clsid, const TGuid& iid, void** object, std::string* why = nullptr,
                         std::string_view ownLibrary = {});
// The library that creates a class: the registered path; without a registration, `ownLibrary` in
// `programFolder` when that file exists; else empty.
std::string InprocServerPath(const TGuid& clsid, std::string_view ownLibrary, const std::filesystem::path& programFolder);
// The folder of the running program.
std::filesystem::path RunningProgramFolder();

// For a library's DllRegisterServer and DllUnregisterServer.
HRESULT RegisterInprocServer(const TGuid& clsid, std::string_view name, std::string_view libraryPath,
                             std::string_view threadingModel);
HRESULT UnregisterInprocServer(const TGuid& clsid);
// The registry key of a class ("Software\Classes\CLSID\{...}").
std::string ClassKey(const TGuid& clsid);
// The absolute path of the loaded library that holds `address` (empty when none does).
std::string ModulePathOf(const void* address);
