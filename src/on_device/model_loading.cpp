/*
 * Turns the chosen model names into loaded recognisers: each name is resolved to a folder, with a
 * fallback from an English-only name to its multilingual sibling, and the folder is then loaded.
 * Progress goes out as text through the report callback. Standard exceptions from the backend are
 * rethrown as a single error type, worded with advice for the user, while a cancelled load gets a
 * plain message.
 */
#include "on_device/model_loading.h"

#include "on_device/download_report.h"

#include "on_device/on_device_log.h"

#include <spdlog/spdlog.h>

namespace qm::on_device {
namespace {

const std::string kCloudAdvice = " To caption without it, choose a cloud mode (Deepgram) in Settings.";
const std::string kFolderAdvice =
    " Or put the model's files in a folder and set transcription.model to that folder's path.";

std::string with_advice(const std::string& what) {
    std::string text = what;
    if (!text.empty() && text.back() != '.') text += '.';
    text += kCloudAdvice;
    // A message that already speaks of a folder does not get the folder advice on top.
    if (what.find("folder") == std::string::npos) text += kFolderAdvice;
    return text;
}

std::filesystem::path resolve(ModelBackend& backend, const std::string& name, bool allow_download,
                              const std::function<void(const std::string&)>& report,
                              const std::function<bool()>& cancelled) {
    DownloadReport download(name, report);
    ModelBackend::ResolveOptions options;
    options.allow_download = allow_download;
    // The callback refers to the local reporter, so the backend may use it only during the resolve
    // call.
    options.progress = [&](const ModelBackend::Progress& p) { download.update(p); };
    options.cancelled = cancelled;
    return backend.resolve(name, options);
}

// Resolves and loads one model; the result carries the name in use, which differs from the
// requested one after a fallback.
LoadedModel load_one(ModelBackend& backend, const std::string& name, const ModelChoice& choice,
                     const std::function<void(const std::string&)>& report,
                     const std::function<bool()>& cancelled) {
    LoadedModel model{nullptr, name, false};
    std::filesystem::path folder;
    try {
        try {
            folder = resolve(backend, name, choice.allow_download, report, cancelled);
        } catch (const ModelBackend::NotOnHub& missing) {
            const std::string sibling = multilingual_sibling(name);
            // The rethrown error lands in the outer handler, which adds the advice.
            if (sibling.empty()) throw;
            engine_log()->info("Speech model {} is not on the hub; using {} with English forced ({})", name,
                         sibling, missing.what());
            model.name = sibling;
            // The sibling knows many languages, so the flag records that English has to be forced
            // to stand in for the requested model.
            model.english_forced = true;
            // There is one fallback only: if the sibling is not on the hub either, the outer
            // handler reports that error.
            folder = resolve(backend, sibling, choice.allow_download, report, cancelled);
        }
    } catch (const std::exception& e) {
        // Checked first, because a cancelled fetch may surface as an ordinary exception and would
        // otherwise be shown as a failure with advice.
        if (cancelled && cancelled()) throw ModelLoadError("Loading speech model " + name + " was cancelled");
        throw ModelLoadError(with_advice(e.what()));
    }
    // The folder may have been found although cancellation came meanwhile, and load() takes no
    // cancel callback, so this is the last chance to stop before it.
    if (cancelled && cancelled()) throw ModelLoadError("Loading speech model " + name + " was cancelled");
    report("Loading speech model " + model.name + "...");
    try {
        model.recogniser = backend.load(folder, choice.compute_type, choice.threads);
    } catch (const std::exception& e) {
        throw ModelLoadError(with_advice("Speech model " + model.name + " could not be loaded from " +
                                         folder.string() + ": " + e.what() +
                                         " (remove the broken files to fetch them again)"));
    }
    return model;
}

}  // namespace

std::string multilingual_sibling(const std::string& name) {
    constexpr std::string_view suffix = ".en";
    // A name with a slash is left alone, and so is a bare ".en", which would leave an empty name.
    if (name.find('/') != std::string::npos || name.size() <= suffix.size()) return {};
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
    // "tiny.en" has 7 characters, so the first 7 - 3 = 4 are kept: "tiny".
    return name.substr(0, name.size() - suffix.size());
}

LoadedModels load_models(ModelBackend& backend, const ModelChoice& choice,
                         const std::function<void(const std::string&)>& report,
                         const std::function<bool()>& cancelled) {
    LoadedModels models;
    models.main = load_one(backend, choice.main, choice, report, cancelled);
    // The preview model keeps its null recogniser, which is how callers can tell that previews are
    // off.
    if (choice.preview.empty()) return models;
    if (choice.preview == choice.main) {
        // The copy shares the recogniser pointer, so main and preview then use the same object.
        models.preview = models.main;  // one model, loaded once
        return models;
    }
    models.preview = load_one(backend, choice.preview, choice, report, cancelled);
    return models;
}

}  // namespace qm::on_device
