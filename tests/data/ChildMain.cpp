// A second process for the database tests:
//   data_test_child batch HOME        stores one batch of 16 records, says
//                                     "stored N" and waits to be killed;
//   data_test_child add HOME FROM TO TAG
//                                     registers terminals FROM..TO named TAG
//                                     through DevControl.AddDevice, says
//                                     "added N failed M".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "DataController.h"
#include "TarnvaleDevControl.h"

using namespace itarnvale;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  TDataController data(argv[2]);
  if (mode == "batch") {
    std::vector<TICRecord> batch(16);
    for (int i = 0; i < 16; ++i) {
      batch[i].SetInt32(icrecord_layout::kDevId, 7);
      batch[i].SetText(icrecord_layout::kCardNo, "CARD" + std::to_string(i));
      batch[i].SetText(icrecord_layout::kCardTime, "2026-12-12 08:00:00");
    }
    int n = data.AddDeviceDataBatch(batch);
    std::printf("stored %d\n", n);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "add" && argc == 6) {
    TDevControl dev(data);
    int from = std::stoi(argv[3]), to = std::stoi(argv[4]);
    int added = 0, failed = 0;
    for (int id = from; id <= to; ++id) {
      TDeviceInfoRec r;
      r.conn.Dev_ID = id;
      r.conn.CommType = ctTCP;
      r.conn.IPAddress = "127.0.0.1";
      r.conn.IPPort = 4000 + id;
      r.Dev_name = argv[5];
      auto img = r.Encode();
      try {
        (dev.AddDevice(std::vector<uint8_t>(img.begin(), img.end())) == rcOK ? added : failed)++;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "AddDevice %d: %s\n", id, e.what());
        ++failed;
      }
    }
    std::printf("added %d failed %d\n", added, failed);
    return failed == 0 ? 0 : 1;
  }
  return 2;
}
