#pragma once
// In place of the signature check of a downloaded program: an update package
// carries a detached CMS signature (SHA-256) over its manifest, and the
// signature must come from the publisher certificate pinned in the running
// program. "Same publisher" means exactly that certificate: no other
// certificate, however well chained, is accepted.
#include <string>
#include <string_view>

namespace platform {

// True when signatureDer is a detached CMS SignedData over exactly `content`,
// signed with SHA-256 by the key of the pinned certificate (PEM). why
// receives the reason for a false answer.
bool VerifyPublisherSignature(std::string_view content, std::string_view signatureDer,
                              std::string_view publisherCertPem, std::string* why = nullptr);

}  // namespace platform
