// A process that runs the upload manager on a home folder's record journal,
// for the tests that kill it with SIGKILL in the middle of a stream.
//
//   upload_host_child HOME BIND_ADDRESS ID=PORT[,ID=PORT...]
//
// Prints "ready" once the terminals' sockets are bound, then one line
// "record ID SERIAL" per record newly stored (the sink's events), and runs
// until SIGTERM or SIGINT, when it stops the manager (stop frames) and ends.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "RecordJournal.h"
#include "UploadManager.h"

namespace {

class PrintingSink : public itarnvale::UploadSink {
 public:
  void OnState(int32_t, int32_t, int32_t) override {}
  void OnRecord(const itarnvale::JournalRow& row) override {
    std::printf("record %d %d\n", row.terminal, row.record.POS_Sequ());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace itarnvale;
  if (argc != 4) {
    std::cerr << "usage: upload_host_child HOME BIND_ADDRESS ID=PORT[,ID=PORT...]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  RecordJournal journal;
  std::string error;
  if (!journal.Open(RecordJournal::FromSettings(argv[1]), &error)) {
    std::cerr << "journal: " << error << "\n";
    return 1;
  }
  std::vector<TConnParamRec> terminals;
  std::stringstream list(argv[3]);
  std::string item;
  while (std::getline(list, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    TConnParamRec c;
    c.Dev_ID = std::stoi(item.substr(0, eq));
    c.CommType = 2;
    c.IPAddress = "127.0.0.1";
    c.IPPort = std::stoi(item.substr(eq + 1));
    terminals.push_back(c);
  }
  PrintingSink sink;
  TUploadManager::Options options = TUploadManager::FromSettings(argv[1]);
  options.bind_address = argv[2];
  TUploadManager manager(journal, sink, options);
  if (!manager.Start(terminals)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  manager.Stop();
  return 0;
}
