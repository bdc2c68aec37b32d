/* Loads a directory file into the installed directory-client stand-in and
 * asks the installed library which workstation policy applies. */
#include <stdio.h>

#include <qmutil.h>
#include <dirsim.h>
#include <qmwin32.h>

int main(int argc, char **argv)
{
    static const QMWCHAR tree[] = QM_TEXT("CORP");
    static const QMWCHAR object[] = QM_TEXT("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp");
    QMWCHAR name[QM_NAME_UNITS];
    int32_t result;
    int i;

    if (argc != 2 || DirSimLoadFile(argv[1]) != 0) {
        fprintf(stderr, "cannot load the directory file: %s\n", argc == 2 ? DirSimLastError() : "none given");
        return 1;
    }
    result = QMGetAssociatedObject(0, tree, SEARCH_SCOPE_WORKSTATION, object,
                                   QM_TEXT("Workstation Package"), QM_TEXT("Workstation Policy"), name);
    if (result != QM_ERROR_SUCCESS) {
        fprintf(stderr, "QMGetAssociatedObject: %d\n", (int)result);
        return 1;
    }
    /* The sample's names are ASCII. */
    for (i = 0; name[i] != 0; ++i) putchar((char)name[i]);
    putchar('\n');
    if (DirSimOpenContexts() != 0 || QMWin32OpenKeys() != 0) {
        fprintf(stderr, "a context or a registry key was left open\n");
        return 1;
    }
    return 0;
}
