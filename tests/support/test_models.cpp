/*
 * Looks test models up in one cache shared by the whole build.
 */
#include "support/test_models.h"

#include "model_store/model_store.h"
#include "support/scoped_env.h"

namespace qm::test {

std::filesystem::path shared_hf_home() { return QM_TEST_HF_HOME; }

std::filesystem::path shared_test_model(const std::string& name) {
    ScopedEnv env;
    env.set("HF_HOME", shared_hf_home().string());
    // In Hugging Face's conventions this variable overrides HF_HOME, so a developer's own setting
    // could lead away from the shared cache.
    env.unset("HF_HUB_CACHE");
    env.unset("HF_HUB_OFFLINE");
    return model_store::resolve_model(name);
}

}  // namespace qm::test
