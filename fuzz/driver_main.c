/* Stand-in for libFuzzer where clang is missing: feeds every file named on the command line
 * (directories are walked one level) to LLVMFuzzerTestOneInput once. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Defined by whichever fuzz target is linked with this driver. */
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

/* Reads the whole file into a buffer that doubles when full. For a 5000-byte file, 4096 bytes fill
   the first buffer, it grows to 8192, the next read gets 904, and the one after returns 0. Returns
   1 when the file is unreadable and 0 otherwise. */
static int runFile(const char* path) {
    FILE* in = fopen(path, "rb");
    if (in == NULL) {
        perror(path);
        return 1;
    }
    size_t capacity = 4096;
    size_t size = 0;
    uint8_t* data = malloc(capacity);
    size_t got;
    while (data != NULL && (got = fread(data + size, 1, capacity - size, in)) > 0) {
        size += got;
        /* Growing as soon as the buffer is full means every fread gets at least one free byte. */
        if (size == capacity) {
            uint8_t* grown = realloc(data, capacity * 2);
            if (grown == NULL) {
                free(data);
                data = NULL;
                break;
            }
            data = grown;
            capacity *= 2;
        }
    }
    /* fread returning 0 covers both end of file and error; ferror tells them apart. */
    int failed = data == NULL || ferror(in);
    fclose(in);
    if (failed) {
        fprintf(stderr, "%s: cannot read\n", path);
        free(data);
        return 1;
    }
    LLVMFuzzerTestOneInput(data, size);
    free(data);
    return 0;
}

int main(int argc, char** argv) {
    int failures = 0;
    int runs = 0;
    for (int i = 1; i < argc; i++) {
        struct stat status;
        /* An argument that cannot be stat'd still goes to runFile, which reports the open error. */
        if (stat(argv[i], &status) != 0 || !S_ISDIR(status.st_mode)) {
            failures += runFile(argv[i]);
            runs++;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        if (dir == NULL) {
            perror(argv[i]);
            failures++;
            continue;
        }
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL) {
            /* Skips ".", ".." and every other name starting with a dot. */
            if (entry->d_name[0] == '.') {
                continue;
            }
            char path[4096];
            snprintf(path, sizeof path, "%s/%s", argv[i], entry->d_name);
            failures += runFile(path);
            runs++;
        }
        closedir(dir);
    }
    printf("Executed %d inputs, %d unreadable\n", runs, failures);
    /* Exits with 1 when any input was unreadable. */
    return failures == 0 ? 0 : 1;
}
