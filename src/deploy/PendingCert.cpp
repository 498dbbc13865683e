// Temporary until the gateway client lands.
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "deploy/KeltoBase.h"

// An empty definition makes the type complete here, so the deleter below may delete it.
class CertCenterComm {};

void KeltoBase::CertCenterDeleter::operator()(CertCenterComm* p) const { delete p; }

// Throws at once, before any work.
void KeltoBase::GetCertificate() { ThrowEx(TEXT_UNDEFINED); }

void KeltoBase::CreateCRS(std::string&, const std::string&, const std::string&) { ThrowEx(TEXT_UNDEFINED); }
