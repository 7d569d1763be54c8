// Records of the automation interface that carry terminal data: name-list
// entries and connection parameters. Texts are UTF-8 here; they become ANSI
// only where they enter a fixed field or the device library.
#pragma once

#include <cstdint>
#include <string>

#include "ICRecord.h"  // TDeviceData

namespace itarnvale {

// One name-list entry.
struct TNameList {
  int32_t ListType = 0;  // 1 allowed list, 0 blocked list; terminals may report others
  std::string CardNo;
  std::string Emp_No;
  std::string Emp_Name;
  int32_t Devid = 0;
  std::string CustomInfo1, CustomInfo2, CustomInfo3, CustomInfo4, CustomInfo5;
  int32_t Week = 0;
  std::string BeginTime;
  std::string EndTime;
  std::string Password;
  int32_t Right = 0;
  bool operator==(const TNameList&) const = default;
};

// Connection parameters: the values of the connection block, texts as
// automation strings.
struct TConnParam {
  int32_t Dev_ID = 0;
  int32_t ComPort = 0;
  int32_t ComBaudrate = 0;
  std::string IPAddress;
  int32_t IPPort = 0;
  std::string USBPath;
  int32_t CommType = 0;
  bool operator==(const TConnParam&) const = default;
};

struct TDeviceInfo2 {
  TConnParam pConnParam;
  uint32_t DevHandle = 0;
  bool operator==(const TDeviceInfo2&) const = default;
};

}  // namespace itarnvale
