// QuillpostDLL: the in-process automation server that holds the class
// ActiveX. Clients create it by its ProgID and call it late-bound; they
// never link it. These are its fixed names and numbers.
#pragma once

#include <array>
#include <string_view>

namespace quillpostdll {

inline constexpr std::string_view kProgId = "QuillpostDLL.ActiveX";
inline constexpr std::string_view kClassId = "{5C1E0F3A-7B2D-4E8A-9C41-3D2B6A8F0E17}";
inline constexpr std::string_view kInterfaceId = "{A3F94C21-6E0B-4D7F-8B52-91C7E4D30A68}";
inline constexpr std::string_view kInterfaceName = "_ActiveX";
inline constexpr std::string_view kTypeLibId = "{E8B27D4C-1A93-4F65-B0D8-72C5A9E3F14B}";
inline constexpr std::string_view kTypeLibName = "QuillpostDLL";
inline constexpr std::string_view kTypeLibVersion = "3.0";
inline constexpr std::string_view kFileVersion = "1.00.0003";
inline constexpr std::string_view kLibraryFile = "libQuillpostDLL.so";

// The members of _ActiveX, as a client (client.h) and the class both name
// them, and in the order of its function table.
inline constexpr std::string_view kMyRegRead = "myRegRead";
inline constexpr std::string_view kMyGetXMLObjData = "myGetXMLObjData";
inline constexpr std::string_view kWriteXMLSub = "WriteXMLSub";
inline constexpr std::string_view kCreateRSSFile = "CreateRSSFile";
inline constexpr std::string_view kCreateRSSFile2 = "CreateRSSFile2";
inline constexpr std::array<std::string_view, 5> kMembers = {
    kMyRegRead, kMyGetXMLObjData, kWriteXMLSub, kCreateRSSFile, kCreateRSSFile2};

}  // namespace quillpostdll
