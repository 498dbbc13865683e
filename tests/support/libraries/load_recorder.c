// A library that writes down every process that loads it: "<pid> <uid>" on a
// line of "<its own real path>.loaded". It is loadable wherever a start form
// can name code: preloaded, as a JVM agent (Agent_OnLoad), as an nginx module
// (an empty module list) and as an OpenSSL engine (one without methods), so
// that a test can show who loaded it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void RecordLoad(void) {
    Dl_info self;
    if (!dladdr((void*)&RecordLoad, &self) || !self.dli_fname) return;
    // Found through a link, it still writes beside its own bytes.
    char real[4096];
    if (!realpath(self.dli_fname, real)) return;
    char path[4096 + 8];
    if (snprintf(path, sizeof path, "%s.loaded", real) >= (int)sizeof path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    char line[64];
    const int n = snprintf(line, sizeof line, "%ld %ld\n", (long)getpid(), (long)getuid());
    if (n > 0) (void)!write(fd, line, (size_t)n);
    close(fd);
}

int Agent_OnLoad(void* vm, char* options, void* reserved) {
    (void)vm;
    (void)options;
    (void)reserved;
    return 0;
}

void* ngx_modules[] = {0};
char* ngx_module_names[] = {0};

// OpenSSL's dynamic engine entry points: any version will do, and the engine
// takes the id it was asked for, set through the process's own library.
unsigned long v_check(unsigned long version) { return version; }

int bind_engine(void* engine, const char* id, const void* fns) {
    (void)fns;
    typedef int (*SetText)(void*, const char*);
    const SetText setId = (SetText)dlsym(RTLD_DEFAULT, "ENGINE_set_id");
    const SetText setName = (SetText)dlsym(RTLD_DEFAULT, "ENGINE_set_name");
    if (!setId || !setName) return 0;
    return setId(engine, id ? id : "load_recorder") && setName(engine, "load recorder");
}
