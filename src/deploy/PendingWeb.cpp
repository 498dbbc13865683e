// Temporary until the platform layers and the XML document land.
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "deploy/KeltoBase.h"

void KeltoBase::RestoreWeb() { ThrowEx(TEXT_UNDEFINED); }
void KeltoBase::CopyToBackupDir(BackupFileMap&) { ThrowEx(TEXT_UNDEFINED); }
void KeltoBase::BackupWebConfig(BackupFileMap&) { ThrowEx(TEXT_UNDEFINED); }
