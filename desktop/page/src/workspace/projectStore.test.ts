import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../bridge/call';
import { FakeBridge } from '../testing/fakeBridge';
import {
  closeProject,
  createProject,
  loadRecent,
  openProjectByPath,
  openProjectDialog,
  openSampleProject,
  removeRecent,
  useProject,
} from './projectStore';

const config = { path: '/home/u/Book', name: 'Book', createdAt: '2026-12-01T10:00:00Z' };

function projectBridge(overrides: Record<string, unknown> = {}) {
  let recent = [{ name: 'Old', path: '/old' }];
  return new FakeBridge({
    OpenProject: config,
    OpenProjectDialog: config,
    OpenSampleProject: { ...config, name: 'sample', path: '/data/sample' },
    CreateProject: config,
    GetRecentProjects: () => recent,
    RemoveRecent: (p: unknown) => {
      recent = recent.filter((r) => r.path !== p);
    },
    ListFiles: [{ name: 'a.txt', updatedAt: '2026-12-02T00:00:00Z' }, { name: 'b.pdf' }],
    GetFileStatuses: [{ fileName: 'a.txt', changed: true, inProject: true, fileState: 'included' }],
    TrackWelcomeActionSelected: null,
    ...overrides,
  });
}

beforeEach(() => {
  closeProject();
  useProject.setState({ recent: [] });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('project controller', () => {
  const opens: { name: string; run: () => Promise<unknown>; call: string; action: string | null }[] = [
    { name: 'open folder', run: openProjectDialog, call: 'OpenProjectDialog', action: 'open_folder' },
    { name: 'recent entry', run: () => openProjectByPath('/home/u/Book'), call: 'OpenProject', action: null },
    { name: 'sample', run: openSampleProject, call: 'OpenSampleProject', action: 'try_sample' },
    { name: 'create', run: () => createProject('/home/u', 'Book'), call: 'CreateProject', action: 'create_project' },
  ];
  it.each(opens)(
    '$name: opens, then lists the documents, then reloads the recent list',
    async ({ run, call, action }) => {
      const b = projectBridge();
      setBridge(b);
      await run();
      const order = b.calls.map((c) => c.method).filter((m) => m !== 'TrackWelcomeActionSelected');
      expect(order).toEqual([call, 'ListFiles', 'GetFileStatuses', 'GetRecentProjects']);
      expect(b.calls.filter((c) => c.method === 'TrackWelcomeActionSelected').map((c) => c.args[0])).toEqual(
        action ? [action] : [],
      );
      const s = useProject.getState();
      expect(s.project?.path).toBeTruthy();
      expect(s.projectFiles.map((f) => [f.id, f.status])).toEqual([
        ['a.txt', 'included'],
        ['b.pdf', 'pending'],
      ]);
      expect(s.fileStatuses['a.txt'].changed).toBe(true);
      expect(s.recent).toEqual([{ name: 'Old', path: '/old' }]);
    },
  );

  it('a failed or cancelled open changes nothing; a failed creation reaches the caller', async () => {
    const b = projectBridge({
      OpenProjectDialog: new Error('cancelled'),
      OpenProject: new Error('gone'),
      CreateProject: new Error('name_exists'),
    });
    setBridge(b);
    expect(await openProjectDialog()).toBe(false);
    expect(await openProjectByPath('/gone')).toBe(false);
    await expect(createProject('/home/u', 'Book')).rejects.toThrow('name_exists');
    expect(useProject.getState().project).toBeNull();
    expect(b.count('ListFiles')).toBe(0);
  });

  it('removes a recent entry and reloads the list; a failed list reads as empty', async () => {
    const b = projectBridge();
    setBridge(b);
    await loadRecent();
    expect(useProject.getState().recent).toHaveLength(1);
    await removeRecent('/old');
    expect(useProject.getState().recent).toEqual([]);
    b.answers.GetRecentProjects = new Error('broken');
    useProject.setState({ recent: [{ name: 'x', path: '/x' }] });
    await loadRecent();
    expect(useProject.getState().recent).toEqual([]);
  });
});
