// Whether the page draws a chooser right now: dialogs that open by themselves
// (the first-run model manager) wait for it, so that they never cover a
// chooser whose pick is still to be made, e.g. one drawn again after a reload.
import { create } from 'zustand';

export const useChooserShown = create<{ shown: boolean }>(() => ({ shown: false }));
