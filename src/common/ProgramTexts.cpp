/*
 * Maps between RunOutcome values and the fixed texts through one table, searched in order in both
 * directions, and logs a failure before throwing the general undefined text.
 */
#include "common/ProgramTexts.h"

#include "common/ExceptionEx.h"
#include "common/RunLog.h"

namespace {

struct OutcomeRow {
    RunOutcome outcome;
    const wchar_t* text;
};

// Each outcome and each text appears once, so the two lookups invert each other; Other has no row,
// and texts without a row, such as TEXT_UNDEFINED, map to Other.
constexpr OutcomeRow kOutcomes[] = {
    {RunOutcome::Succeed, TEXT_SUCCEED},
    {RunOutcome::CommunicationFailed, TEXT_COMMUNICATION_FAILED},
    {RunOutcome::InputSiteConflict, TEXT_INPUT_SITE_CONFLICT},
    {RunOutcome::WebServiceNotRunning, TEXT_WEB_SERVICE_NOT_RUNNING},
    {RunOutcome::PortNotListening, TEXT_PORT_NOT_LISTENING},
    {RunOutcome::NoValidDomain, TEXT_NO_VALID_DOMAIN},
    {RunOutcome::InvalidDomain, TEXT_INVALID_DOMAIN},
    {RunOutcome::HighFrequency, TEXT_HIGH_FREQUENCY},
    {RunOutcome::TooManyDomains, TEXT_TOO_MANY_DOMAINS},
    {RunOutcome::InvalidSiteAddrInCert, TEXT_INVALID_SITEADDR_IN_CERT},
    {RunOutcome::NoWildcard, TEXT_NO_WILDCARD},
    {RunOutcome::Failed, TEXT_FAILED},
};

}  // namespace

RunOutcome OutcomeOf(const std::wstring& text) {
    // The match is exact: case, spacing and a trailing dot must all agree.
    for (const OutcomeRow& row : kOutcomes)
        if (text == row.text) return row.outcome;
    return RunOutcome::Other;
}

const wchar_t* OutcomeText(RunOutcome outcome) {
    for (const OutcomeRow& row : kOutcomes)
        if (row.outcome == outcome) return row.text;
    return L"";
}

// Only the fixed text reaches the caller; where and what stay in the log.
void FailUndefined(const wchar_t* where, const std::wstring& what) {
    LogErrorW(L"%s, %s", where, what);
    ThrowExText(TEXT_UNDEFINED);
}
