#pragma once
// nginx's -g for the start-form check: its directives read with our nginx
// configuration reader, and every file they make nginx read or load
// reported: a load_module's module, an ssl_engine's engine, the files an
// include names (read in turn, at any depth, as nginx reads an included
// file) and the folder a pattern lists; an env that sets a variable is
// judged as that variable.
#include <string>

#include "deploy/StartFormReader.h"

class NginxStartForm : public StartFormReader {
public:
    // Where nginx looks when its command line names no -p or -c: the prefix
    // and configuration file built into it ("nginx -V"); empty when unknown,
    // and a relative word there cannot be resolved.
    explicit NginxStartForm(std::string builtInPrefix = {}, std::string builtInConf = {});

    void Read(const platform::UserLaunch& launch, const std::map<std::string, std::string>& env,
              StartFormFiles& files) const override;

private:
    std::string prefix_;
    std::string conf_;
};
