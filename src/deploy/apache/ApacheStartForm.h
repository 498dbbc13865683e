#pragma once
// httpd's -C and -c for the start-form check: each a line of configuration,
// read with our Apache configuration reader the way httpd reads them (the
// -C lines before its configuration file, the -c lines after it, ${NAME}
// replaced in the whole line before it is split, <IfDefine> judged with -D
// and the Defines met so far), and every file they make httpd read or load
// reported: what LoadModule and LoadFile load, the files an Include or
// IncludeOptional names (read in turn as httpd reads them) and the folder a
// pattern lists, an SSLCryptoDevice's engine.
#include <string>

#include "deploy/StartFormReader.h"

class ApacheStartForm : public StartFormReader {
public:
    // The server root built into httpd, for a command line without -d;
    // empty when unknown, and a relative word there cannot be resolved.
    explicit ApacheStartForm(std::string builtInRoot = {});

    void Read(const platform::UserLaunch& launch, const std::map<std::string, std::string>& env,
              StartFormFiles& files) const override;

private:
    std::string root_;
};
