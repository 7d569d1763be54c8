/*
 * Tests the array-backed record lists through two shared templates. WorkingListBehaves checks
 * counting, reads that give a default record when out of range, reads that hand back copies,
 * writes that are ignored when out of range, and repeated RemoveAll. WorkingListKeepsItsLimit
 * checks that Add fails once the constructor's limit is reached, and that the limit is capped at a
 * 32-bit count. Entry and Record build sample records that differ only by the number each is
 * given, and each TEST passes one of them to a template through a lambda. A last test checks that
 * TDeviceInfoList stores nothing and leaves Result and its in/out item unchanged.
 */
#include <gtest/gtest.h>

#include "TarnvaleDeviceDataArray.h"
#include "TarnvaleDeviceInfoList.h"
#include "TarnvaleNameListArray.h"

using namespace itarnvale;

namespace {

// Only CardNo and Emp_No depend on card, so each i in the templates gives a distinct but otherwise
// identical entry.
TNameList Entry(const std::string& card) {
  TNameList e;
  e.ListType = 1;
  e.CardNo = card;
  e.Emp_No = "E-" + card;
  e.Emp_Name = "张三";
  e.Devid = 5;
  e.CustomInfo5 = "cache only";
  e.Week = 127;
  e.BeginTime = "0800";
  e.EndTime = "1800";
  e.Password = "1234";
  e.Right = 2;
  return e;
}

// The card number and Dev_ID both come from dev: Record(3) gives card C3 on device 3.
TDeviceData Record(int32_t dev) {
  TDeviceData d;
  d.CardNo = "C" + std::to_string(dev);
  d.Dev_ID = dev;
  d.Card_time = "2026-12-12 08:00:00";
  d.reserved2 = -1;
  return d;
}

template <typename List, typename Make>
void WorkingListBehaves(Make make) {
  List list;
  using R = decltype(make(0));
  EXPECT_EQ(list.Count(), 0);
  // R{} is the value-initialised record, and it is what an empty or out-of-range read must equal.
  EXPECT_EQ(list.GetItems(0), R{});
  int32_t result = 77;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.Add(make(i), result));
  // result starts at 77 so that any write to it by Add would show.
  EXPECT_EQ(result, 77) << "Add writes nothing to Result";
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItems(2), make(2));
  EXPECT_EQ(list.GetItems(3), R{});
  EXPECT_EQ(list.GetItems(-1), R{});
  // A copy that is changed and not written back leaves the list alone.
  R copy = list.GetItems(0);
  copy.CardNo = "changed";
  EXPECT_EQ(list.GetItems(0), make(0));
  list.SetItems(0, copy);
  EXPECT_EQ(list.GetItems(0).CardNo, "changed");
  // Writes outside the list are ignored.
  list.SetItems(5, make(9));
  list.SetItems(-1, make(9));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItems(1), make(1));
  list.RemoveAll();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetItems(0), R{});
  list.RemoveAll();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace

TEST(WorkingLists, NameListArray) {
  WorkingListBehaves<TTNameListArray>([](int i) { return Entry(std::to_string(1000 + i)); });
}

TEST(WorkingLists, DeviceDataArray) {
  WorkingListBehaves<TTDeviceDataArray>([](int i) { return Record(i + 1); });
}

// A list at its limit refuses the next record and stays as it was; room
// made by RemoveAll takes records again.
template <typename List, typename Make>
void WorkingListKeepsItsLimit(Make make) {
  List list(3);
  EXPECT_EQ(list.limit(), 3u);
  int32_t result = 77;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.Add(make(i), result)) << i;
  EXPECT_FALSE(list.Add(make(3), result));
  EXPECT_FALSE(list.Add(make(4)));
  EXPECT_EQ(result, 77);
  EXPECT_EQ(list.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.GetItems(i), make(i)) << i;
  list.RemoveAll();
  EXPECT_TRUE(list.Add(make(5)));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(List().limit(), 100000u) << "the default limit";
  // 2^40 is far beyond a 32-bit count, so the requested limit is clamped to INT32_MAX.
  EXPECT_EQ(List(size_t{1} << 40).limit(), static_cast<size_t>(INT32_MAX)) << "a count is a 32-bit number";
}

TEST(WorkingLists, NameListArrayKeepsItsLimit) {
  WorkingListKeepsItsLimit<TTNameListArray>([](int i) { return Entry(std::to_string(1000 + i)); });
}

TEST(WorkingLists, DeviceDataArrayKeepsItsLimit) {
  WorkingListKeepsItsLimit<TTDeviceDataArray>([](int i) { return Record(i + 1); });
}

TEST(WorkingLists, DeviceInfoListKeepsNothing) {
  TDeviceInfoList list;
  TDeviceInfo2 item;
  item.pConnParam.Dev_ID = 5;
  item.pConnParam.IPAddress = "127.0.0.1";
  item.DevHandle = 42;
  int32_t result = 3;
  list.Add(item, result);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetItems(0), TDeviceInfo2{});
  list.SetItems(0, item);
  EXPECT_EQ(list.GetItems(0), TDeviceInfo2{});
  TDeviceInfo2 inout = item;
  // GetItem on a list that keeps nothing must leave both the item and result as passed.
  list.GetItem(inout, result);
  EXPECT_EQ(inout, item);
  EXPECT_EQ(result, 3);
  list.RemoveAll();
  EXPECT_EQ(list.Count(), 0);
}
