#include "Foundation/private_files.h"

#include "Foundation/application_paths.h"

#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Takes group and other access away from the path (not a link) and, for a folder, from all
// it holds.
void makePrivate(const std::string& path, int depth)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return;
    if ((st.st_mode & 077) != 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        (void)::chmod(path.c_str(), st.st_mode & 0700);
    // The program's own folders are shallow; a deeper tree is none of its making.
    if (!S_ISDIR(st.st_mode) || depth >= 8) return;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        makePrivate(path + "/" + name, depth + 1);
    }
    ::closedir(dir);
}

}  // namespace

void keepApplicationFilesPrivate()
{
    ::umask(077);
    makePrivate(applicationDirectory().toStdString(), 0);
    makePrivate(QFileInfo(userDefaultsPath()).absolutePath().toStdString(), 0);
}
