// The libraries of src/ depend on each other in one direction only. This check reads every source file
// and fails when a file includes the header of a library above its own, or when a folder appears that
// the layer table below does not place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each library and the libraries directly below it. The program's own files (src/*.cpp) may include
// anything.
const std::map<std::string, std::vector<std::string>> mapLayersBelow = {
    {"runtime", {}},
    {"consensus", {"runtime"}},
    {"storage", {"consensus"}},
    {"chain", {"storage"}},
    {"wallet", {"chain"}},
    {"overlay", {"runtime"}},
    {"nostr", {"overlay"}},
    {"net", {"wallet", "nostr"}},
    {"mining", {"net"}},
    {"market", {"net"}},
    {"selftest", {"mining", "market"}},
    {"rvrelay", {"runtime"}},
};

// The library itself and everything below it.
std::set<std::string> Reachable(const std::string& strLayer) {
    std::set<std::string> setReach = {strLayer};
    for (const std::string& strBelow : mapLayersBelow.at(strLayer)) {
        const std::set<std::string> setBelow = Reachable(strBelow);
        setReach.insert(setBelow.begin(), setBelow.end());
    }
    return setReach;
}

// The folder part of every quoted include of the file ("chain/connect.h" -> "chain").
std::vector<std::string> IncludedFolders(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> vFolders;
    std::string strLine;
    while (std::getline(file, strLine)) {
        size_t pos = strLine.find_first_not_of(" \t");
        if (pos == std::string::npos || strLine[pos] != '#') continue;
        pos = strLine.find_first_not_of(" \t", pos + 1);
        if (pos == std::string::npos || strLine.compare(pos, 7, "include") != 0) continue;
        const size_t nOpen = strLine.find('"', pos + 7);
        if (nOpen == std::string::npos) continue;
        const size_t nSlash = strLine.find('/', nOpen + 1);
        const size_t nClose = strLine.find('"', nOpen + 1);
        if (nSlash == std::string::npos || nClose == std::string::npos || nSlash > nClose) continue;
        vFolders.push_back(strLine.substr(nOpen + 1, nSlash - nOpen - 1));
    }
    return vFolders;
}

const fs::path pathSource = fs::path(ORV_SOURCE_DIR) / "src";

TEST(Layering, EveryFolderOfSrcHasItsPlaceInTheTable) {
    ASSERT_TRUE(fs::is_directory(pathSource)) << pathSource;
    for (const fs::directory_entry& entry : fs::directory_iterator(pathSource)) {
        if (!entry.is_directory()) continue;
        const std::string strFolder = entry.path().filename().string();
        EXPECT_TRUE(mapLayersBelow.count(strFolder) != 0)
            << "src/" << strFolder << " is not in the layer table of tests/layering/layering_test.cpp";
    }
}

TEST(Layering, NoLibraryIncludesAHeaderOfALibraryAboveIt) {
    int nFiles = 0;
    for (const auto& [strLayer, vBelow] : mapLayersBelow) {
        const fs::path pathLayer = pathSource / strLayer;
        if (!fs::is_directory(pathLayer)) continue;
        const std::set<std::string> setAllowed = Reachable(strLayer);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(pathLayer)) {
            if (!entry.is_regular_file()) continue;
            const std::string strExt = entry.path().extension().string();
            if (strExt != ".h" && strExt != ".cpp" && strExt != ".inc") continue;
            ++nFiles;
            for (const std::string& strFolder : IncludedFolders(entry.path())) {
                if (mapLayersBelow.count(strFolder) == 0) continue;  // not one of ours (e.g. "nlohmann/")
                EXPECT_TRUE(setAllowed.count(strFolder) != 0)
                    << fs::relative(entry.path(), pathSource.parent_path()).string() << " (" << strLayer
                    << ") includes a header of " << strFolder << ", which is not below it";
            }
        }
    }
    EXPECT_GT(nFiles, 100);  // the walk really saw the tree
}

// The check itself: a file of a lower library that names a higher one is found.
TEST(Layering, TheTableRefusesAnUpwardInclude) {
    EXPECT_EQ(Reachable("chain").count("wallet"), 0u);
    EXPECT_EQ(Reachable("nostr").count("net"), 0u);
    EXPECT_EQ(Reachable("consensus").count("storage"), 0u);
    EXPECT_EQ(Reachable("net").count("wallet"), 1u);
    EXPECT_EQ(Reachable("selftest").count("runtime"), 1u);

    const fs::path pathProbe = fs::temp_directory_path() / "orv-layering-probe.cpp";
    {
        std::ofstream probe(pathProbe);
        probe << "#include \"runtime/util.h\"\n#include \"wallet/wallet.h\"\n";
    }
    const std::vector<std::string> vFolders = IncludedFolders(pathProbe);
    fs::remove(pathProbe);
    ASSERT_EQ(vFolders, (std::vector<std::string>{"runtime", "wallet"}));
}

}  // namespace
