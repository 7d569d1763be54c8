// TTNameListArray (interface INameListArray): a list of name-list entries
// that clients fill for a download or hand over to be filled.
#pragma once

#include "TypeRecords.h"
#include "WorkingList.h"

namespace itarnvale {

class TTNameListArray : public WorkingList<TNameList> {
 public:
  using WorkingList::WorkingList;
};

}  // namespace itarnvale
