// A library that writes down every process that loads it: "<pid> <uid>" on a
// line of "<its own path>.loaded". It is loadable wherever a start form can
// name code: preloaded, as a JVM agent (Agent_OnLoad) and as an nginx module
// (an empty module list), so that a test can show who loaded it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void RecordLoad(void) {
    Dl_info self;
    if (!dladdr((void*)&RecordLoad, &self) || !self.dli_fname) return;
    char path[4096];
    if (snprintf(path, sizeof path, "%s.loaded", self.dli_fname) >= (int)sizeof path) return;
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
