// Whether the page draws a chooser right now: dialogs that open by themselves
// (the first-run model manager) wait for it, so that they never cover a
// chooser whose pick is still to be made, e.g. one drawn again after a reload.
// `known`: the program has said which choosers were open when the page loaded
// (or could not say); until then a chooser may still be on its way.
import { create } from 'zustand';

export const useChooserShown = create<{ shown: boolean; known: boolean }>(() => ({ shown: false, known: false }));
