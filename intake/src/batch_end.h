// The end of a batch, as its record (batch_record.h) describes it: what
// turns a saved diary into published pictures and deleted mail files, at
// the batch's own end and, after a crash, at the start of the next pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "batch_record.h"
#include "intake/program.h"
#include "settings/form.h"

namespace intake {

// Ends a batch whose diary has been saved, or finishes one after a crash:
// moves the attachments of the entries that `committed` says are in the
// diary, deletes their mail files and those of rejected mail, gives back
// (deletes) the unpacked attachments of entries that are not, and removes
// the record. Safe to run again at any point.
void FinishBatch(const std::filesystem::path& recordFile, const BatchRecord& record,
                 const std::function<bool(const BatchMail&)>& committed,
                 const PassHooks& hooks = {});

// Finishes the batch that a record in the mail folder describes, if there
// is one: raises the stored counter to the record's, decides from the
// diary which of its entries were saved, and calls FinishBatch. Gives the
// MailIDs of the batch's entries that the diary holds (when there are any,
// the feed must be rebuilt).
std::vector<int32_t> RecoverBatch(settings::Form& form, const std::filesystem::path& mailFolder,
                                  const PassHooks& hooks = {});

}  // namespace intake
