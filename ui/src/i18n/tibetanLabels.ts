/**
 * The Tibetan label of every key that has one. Consulted only under the locale "bo"; a key without a
 * row shows its Chinese default under both locales.
 */
export const tibetanLabels = {
  "nav.tibetan": "ཤིང་པར་གྱི་ཡི་གེ།",
  "nav.books": "དཔེ་དེབ་ཀྱི་ཡི་གེ།",
  "nav.hint.tibetan": "བོད་ཡིག་ཤིང་པར་རིང་པོ།",
  "nav.hint.books": "དེང་རབས་དཔེ་དེབ་ཀྱི་ངོས་འཛིན།",
  "nav.ebook": "གློག་དཔེ།",
  "nav.history": "ལོ་རྒྱུས།",
  "nav.settings": "སྒྲིག་འགོད།",
  "nav.guide": "ལམ་སྟོན།",
  "nav.pipeline": "ངོས་འཛིན་གདམ་ག།",
  "nav.library": "ལས་ཀའི་ས་ཁོངས།",
  "status.connected": "འཕྲུལ་ཆས་སྦྲེལ་ཟིན།",
  "status.disconnected": "འཕྲུལ་ཆས་མ་སྦྲེལ།",
  "status.connecting": "སྦྲེལ་བཞིན་པ།",
  "engine.title": "འཕྲུལ་ཆས་མ་སྦྲེལ།",
  "engine.retry": "ཡང་བསྐྱར་སྦྲེལ།",
  "engine.unavailable": "འཕྲུལ་ཆས་མི་སྤྱོད་ཐུབ།",
  "settings.title": "སྒྲིག་འགོད།",
  "settings.intro": "ངོས་འཛིན་ཡིག་ཆ་དང་དཔེ་མཛོད་འདི་གར་ཉར་ཚགས་བྱེད།",
  "settings.data": "གཞི་གྲངས་ཉར་ཚགས་ས།",
  "settings.choose": "ཡིག་ཁུག་འདེམས།",
  "settings.reveal": "ཡིག་ཁུག་ནང་སྟོན།",
  "settings.restore": "སླར་གསོ།",
  "settings.pageLimit": "ལས་འགན་རེའི་ཤོག་ངོས་ཚད།",
  "settings.noLimit": "ཚད་མེད།",
  "settings.unlimited": "ཚད་བཀག་མེད།",
  "settings.save": "ཉར་ཚགས།",
  "settings.language": "སྐད་ཡིག",
  "settings.tibetan": "བོད་ཡིག",
  "settings.chinese": "རྒྱ་ཡིག",
  "settings.engine": "ངོས་འཛིན་འཕྲུལ་ཆས།",
  "settings.version": "པར་གཞི།",
  "settings.python": "Python།",
  "settings.engineDir": "འཕྲུལ་ཆས་ཀྱི་ཡིག་ཁུག།",
  "settings.books": "དཔེ་མཛོད།",
  "settings.file": "སྒྲིག་འགོད་ཡིག་ཆ།",
  "settings.currentPath": "ད་ལྟའི་ལམ་ཁ།",
  "settings.tasks": "ལས་འགན།",
} as const satisfies Record<string, string>;

export type TibetanLabelKey = keyof typeof tibetanLabels;

/** Keys the views look up that deliberately have no Tibetan row: their Chinese default shows. */
export const untranslatedKeys = [
  "brand.caption",
  "brand.local",
  "nav.primary",
  "nav.recognize",
  "settings.languageHint",
  "settings.offline",
  "settings.offlineHint",
  "settings.modelFile",
  "settings.woodblockModelFile",
  "settings.noWoodblockModel",
  "settings.noModel",
  "settings.modelsHint",
  "settings.noModelsDir",
  "settings.offlineReady",
  "settings.offlineChecking",
  "settings.revealModels",
  "settings.models",
  "settings.asideTitle",
  "settings.asideBody",
  "settings.localOnly",
  "settings.engineDown",
  "nav.collapse",
  "nav.expand",
  "engine.details",
  "engine.lessDetails",
] as const;

export type UntranslatedKey = (typeof untranslatedKeys)[number];

/** Every key a view may look up. A key outside this union does not compile. */
export type LabelKey = TibetanLabelKey | UntranslatedKey;
