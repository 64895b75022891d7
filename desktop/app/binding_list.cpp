// The one list of subsystem bind functions. Each subsystem adds its line here.
#include "app/app.h"
#include "core/bindings.h"
#include "core/settings.h"

namespace pell {

// Declared by the subsystems; each registers its bound operations.
// (Add a declaration and a call for every new subsystem file.)
void bindTTS(Bindings& b);
void bindModel(Bindings& b);
void bindHardware(Bindings& b);
void bindAppVoice(Bindings& b);
void bindCellAudio(Bindings& b);
void bindAudioMerge(Bindings& b);
void bindModelCatalog(Bindings& b);
void bindFileData(Bindings& b);
void bindProject(Bindings& b);
void bindDocumentImport(Bindings& b);
void bindProjectVoices(Bindings& b);
void bindScriptMode(Bindings& b);
void bindPlatform(Bindings& b);
void bindSampleProject(Bindings& b);
void bindDesignedVoices(Bindings& b);
void bindDownloads(Bindings& b);
void bindApplyModels(Bindings& b);
void bindTelemetry(Bindings& b);
void bindUpdateCheck(Bindings& b);
void bindVoiceCloning(Bindings& b);

Bindings& allBindings() {
  static Bindings* b = [] {
    auto* t = new Bindings;
    bindApp(*t);
    bindSettings(*t);
    bindTTS(*t);
    bindModel(*t);
    bindHardware(*t);
    bindAppVoice(*t);
    bindCellAudio(*t);
    bindAudioMerge(*t);
    bindModelCatalog(*t);
    bindFileData(*t);
    bindProject(*t);
    bindDocumentImport(*t);
    bindProjectVoices(*t);
    bindScriptMode(*t);
    bindPlatform(*t);
    bindSampleProject(*t);
    bindDesignedVoices(*t);
    bindDownloads(*t);
    bindApplyModels(*t);
    bindTelemetry(*t);
    bindUpdateCheck(*t);
    bindVoiceCloning(*t);
    return t;
  }();
  return *b;
}

}  // namespace pell
