/* The directory-client stand-in's control API through pkg-config alone
 * (qmutil-dirwin32): loads a directory file and counts the open contexts. */
#include <stdio.h>

#include <dirsim.h>

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    if (DirSimLoadFile(argv[1]) != 0) {
        fprintf(stderr, "DirSimLoadFile: %s\n", DirSimLastError());
        return 1;
    }
    printf("loaded, %u contexts open\n", (unsigned)DirSimOpenContexts());
    DirSimUnloadAll();
    return 0;
}
