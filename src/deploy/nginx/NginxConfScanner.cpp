#include "deploy/nginx/NginxConfScanner.h"

#include <algorithm>

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

class Scanner {
public:
    explicit Scanner(std::wstring_view text) : text_(text) {}

    NginxConf Run() {
        const std::size_t n = text_.size();
        std::size_t pos = 0;
        while (pos < n) {
            wchar_t c = text_[pos];
            if (IsBlank(c)) {
                ++pos;
            } else if (c == L'#') {
                std::size_t eol = text_.find(L'\n', pos);
                pos = eol == std::wstring_view::npos ? n : eol + 1;
            } else if (c == L';') {
                EndStatement(pos + 1, false);
                ++pos;
            } else if (c == L'{') {
                EndStatement(pos + 1, true);
                ++pos;
            } else if (c == L'}') {
                // A statement cut short by "}" is kept, but the text is not
                // something nginx would accept.
                if (!pending_.empty()) {
                    Fault(pending_.front().begin, L"a directive not ended by \";\"");
                    EndStatement(pos, false);
                }
                CloseBlock(pos);
                ++pos;
            } else if (c == L'"' || c == L'\'') {
                pos = ReadQuoted(pos);
            } else {
                pos = ReadWord(pos);
            }
        }
        if (!pending_.empty()) {
            Fault(pending_.front().begin, L"a directive not ended by \";\"");
            EndStatement(n, false);
        }
        if (!open_.empty()) {
            Fault(conf_.directives[static_cast<std::size_t>(open_.front())].name.begin,
                  L"a block that is never closed");
        }
        while (!open_.empty()) {
            NginxDirective& d = conf_.directives[static_cast<std::size_t>(open_.back())];
            d.end = n;
            d.lastDescendant = conf_.directives.size() - 1;
            open_.pop_back();
        }
        return std::move(conf_);
    }

private:
    // The first fault is the one reported: later ones may only follow from it.
    void Fault(std::size_t pos, const wchar_t* what) {
        if (!conf_.balanced) return;
        conf_.balanced = false;
        conf_.faultAt = pos;
        conf_.fault = what;
    }

    std::size_t ReadQuoted(std::size_t pos) {
        const wchar_t quote = text_[pos];
        std::size_t i = pos + 1;
        while (i < text_.size() && text_[i] != quote) {
            i += (text_[i] == L'\\') ? 2 : 1;
        }
        if (i >= text_.size()) {
            Fault(pos, L"a quoted string that is never closed");
            pending_.push_back({pos, text_.size(), true});
            return text_.size();
        }
        pending_.push_back({pos, i + 1, true});
        return i + 1;
    }

    std::size_t ReadWord(std::size_t pos) {
        std::size_t i = pos;
        bool variableBrace = false;
        while (i < text_.size()) {
            wchar_t c = text_[i];
            if (variableBrace) {
                if (c == L'}') variableBrace = false;
                ++i;
                continue;
            }
            if (IsBlank(c) || c == L';' || c == L'{' || c == L'}') {
                // "${name}" keeps its braces inside the word.
                if (c == L'{' && i > pos && text_[i - 1] == L'$') {
                    variableBrace = true;
                    ++i;
                    continue;
                }
                break;
            }
            i += (c == L'\\' && i + 1 < text_.size()) ? 2 : 1;
        }
        pending_.push_back({pos, i, false});
        return i;
    }

    void EndStatement(std::size_t end, bool opensBlock) {
        if (pending_.empty()) {
            if (!opensBlock) return;  // an empty statement
            Fault(end - 1, L"\"{\" without a directive name");
            pending_.push_back({end - 1, end - 1, false});
        }
        NginxDirective d;
        d.name = pending_.front();
        d.firstArg = conf_.args.size();
        d.argCount = pending_.size() - 1;
        conf_.args.insert(conf_.args.end(), pending_.begin() + 1, pending_.end());
        pending_.clear();
        d.parent = open_.empty() ? -1 : open_.back();
        d.depth = static_cast<int>(open_.size());
        d.isBlock = opensBlock;
        d.end = end;
        d.bodyBegin = opensBlock ? end : 0;
        d.lastDescendant = conf_.directives.size();
        conf_.directives.push_back(d);
        if (opensBlock) open_.push_back(static_cast<int>(conf_.directives.size() - 1));
    }

    void CloseBlock(std::size_t bracePos) {
        if (open_.empty()) {
            Fault(bracePos, L"a \"}\" that closes no block");
            return;
        }
        NginxDirective& d = conf_.directives[static_cast<std::size_t>(open_.back())];
        d.closeBrace = bracePos;
        d.end = bracePos + 1;
        d.lastDescendant = conf_.directives.size() - 1;
        open_.pop_back();
    }

    std::wstring_view text_;
    NginxConf conf_;
    std::vector<NginxToken> pending_;
    std::vector<int> open_;
};

}  // namespace

NginxConf ScanNginxConf(std::wstring_view text) { return Scanner(text).Run(); }

std::wstring NginxTokenValue(std::wstring_view text, const NginxToken& token) {
    std::wstring_view raw = NginxTokenRaw(text, token);
    if (token.quoted && !raw.empty()) {
        raw.remove_prefix(1);
        if (!raw.empty() && raw.back() == text[token.begin]) raw.remove_suffix(1);
    }
    std::wstring out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == L'\\' && i + 1 < raw.size()) {
            wchar_t next = raw[++i];
            switch (next) {
                case L'"': case L'\'': case L'\\': out += next; break;
                case L't': out += L'\t'; break;
                case L'r': out += L'\r'; break;
                case L'n': out += L'\n'; break;
                default: out += L'\\'; out += next; break;
            }
        } else {
            out += raw[i];
        }
    }
    return out;
}

bool NginxNameIs(std::wstring_view text, const NginxDirective& d, std::wstring_view name) {
    return !d.name.quoted && NginxTokenRaw(text, d.name) == name;
}

std::wstring NginxArg(std::wstring_view text, const NginxConf& conf, const NginxDirective& d,
                      std::size_t i) {
    if (i >= d.argCount) return {};
    return NginxTokenValue(text, conf.args[d.firstArg + i]);
}

std::wstring NginxRawArgs(std::wstring_view text, const NginxConf& conf, const NginxDirective& d) {
    std::wstring out;
    for (std::size_t i = 0; i < d.argCount; ++i) {
        if (i) out += L' ';
        out += NginxTokenRaw(text, conf.args[d.firstArg + i]);
    }
    return out;
}

std::wstring_view NginxDirectiveText(std::wstring_view text, const NginxDirective& d) {
    return text.substr(d.name.begin, d.end - d.name.begin);
}

std::size_t NginxIndentBegin(std::wstring_view text, std::size_t nameBegin) {
    std::size_t i = nameBegin;
    while (i > 0 && (text[i - 1] == L' ' || text[i - 1] == L'\t')) --i;
    return (i == 0 || text[i - 1] == L'\n') ? i : nameBegin;
}

std::size_t NginxLineOf(std::wstring_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), L'\n'));
}
