/*
 * Lays out on disk the configuration OBS loads at start: global settings, a profile with its
 * streaming service, and a scene collection. The four files refer to one another by the name
 * "Test", in settings and in paths alike, so renaming it means changing every place. It has to run
 * before OBS is launched with `home` as its home directory.
 */
#include "obs_profile.h"

#include <fstream>
#include <stdexcept>

namespace qm::test {
namespace {

// Creates missing parent directories, replaces an existing file, and throws if the file cannot be
// opened.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// Ports and password go into the text as they are, with no escaping, so the password has to fit on
// one INI line.
void write_obs_profile(const std::filesystem::path& home, int rtmp_port, int ws_port,
                       const std::string& password) {
    const auto root = home / ".config" / "obs-studio";
    // obs-websocket 5.1.0 reads its settings from global.ini; FirstRun=false keeps the set-up
    // wizard away.
    write(root / "global.ini",
          "[General]\nFirstRun=false\nLastVersion=486539266\nEnableAutoUpdates=false\n"
          "[Basic]\nProfile=Test\nProfileDir=Test\nSceneCollection=Test\nSceneCollectionFile=Test\n"
          "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" + std::to_string(ws_port) +
          "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + password + "\n");
    // Canvas and output have the same size, so the picture is not scaled; the colour source below
    // is 320x180 too and fills it.
    write(root / "basic" / "profiles" / "Test" / "basic.ini",
          "[General]\nName=Test\n"
          "[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\nFPSCommon=30\n"
          "[Output]\nMode=Simple\nDelayEnable=false\nDelaySec=20\nReconnect=false\n"
          "[SimpleOutput]\nStreamEncoder=x264\nPreset=ultrafast\nVBitrate=300\nABitrate=64\nUseAdvanced=false\n"
          "[Audio]\nSampleRate=44100\nChannelSetup=Mono\n");
    write(root / "basic" / "profiles" / "Test" / "service.json",
          R"({"type":"rtmp_custom","settings":{"server":"rtmp://127.0.0.1:)" + std::to_string(rtmp_port) +
              R"(/live","key":"test","use_auth":false}})");
    // The scene item finds its source by `source_uuid`, which must equal the `uuid` of the colour
    // source.
    write(root / "basic" / "scenes" / "Test.json", R"({
 "current_scene": "Scene", "current_program_scene": "Scene", "name": "Test",
 "scene_order": [{"name": "Scene"}],
 "sources": [
  {"id": "scene", "versioned_id": "scene", "name": "Scene",
   "uuid": "6f1a0c5e-1111-4a2b-9c3d-000000000001",
   "settings": {"id_counter": 1, "items": [{"name": "Colour", "id": 1, "visible": true,
     "pos": {"x": 0, "y": 0}, "scale": {"x": 1, "y": 1}, "align": 5, "bounds_type": 0,
     "source_uuid": "6f1a0c5e-1111-4a2b-9c3d-000000000002"}]}},
  {"id": "color_source_v3", "versioned_id": "color_source_v3", "name": "Colour",
   "uuid": "6f1a0c5e-1111-4a2b-9c3d-000000000002",
   "settings": {"color": 4283215696, "width": 320, "height": 180}}],
 "transitions": [], "groups": [], "quick_transition_hotkeys": []
})");
}

}  // namespace qm::test
