// Typed wrappers of the project and document operations, and the reading of a whole document's cells.
import { call } from './call';
import type {
  Cell,
  CellDelta,
  ChunkResponse,
  FileData,
  FileInfo,
  FileStatus,
  ProjectConfig,
  RecentEntry,
  RenamedFile,
} from './types';

export const projectApi = {
  GetRecentProjects: () => call<RecentEntry[] | null>('GetRecentProjects'),
  RemoveRecent: (path: string) => call<void>('RemoveRecent', path),
  OpenProjectDialog: () => call<ProjectConfig>('OpenProjectDialog'),
  OpenProject: (path: string) => call<ProjectConfig>('OpenProject', path),
  CreateProject: (parent: string, name: string) => call<ProjectConfig>('CreateProject', parent, name),
  OpenSampleProject: () => call<ProjectConfig>('OpenSampleProject'),
  GetDefaultProjectDir: () => call<string>('GetDefaultProjectDir'),
  SelectDirectory: () => call<string>('SelectDirectory'),
  ListFiles: () => call<FileInfo[] | null>('ListFiles'),
  GetFileStatuses: () => call<FileStatus[] | null>('GetFileStatuses'),
  SupportsCreatedTime: () => call<boolean>('SupportsCreatedTime'),

  CreateNewFile: () => call<FileData>('CreateNewFile'),
  RenameFile: (name: string, newName: string) => call<RenamedFile>('RenameFile', name, newName),
  /** null, or the sentence saying that the kept audio could not be marked as the deleted document's. */
  DeleteFile: (name: string) => call<string | null>('DeleteFile', name),
  DeleteFileAudio: (name: string) => call<void>('DeleteFileAudio', name),
  RemoveFileFromProject: (name: string) => call<boolean>('RemoveFileFromProject', name),
  CheckFileChanged: (name: string) => call<boolean>('CheckFileChanged', name),

  OpenFile: (name: string) => call<FileData>('OpenFile', name),
  /** Reads the document's own source again into the same document (reparse, PDF re-conversion). */
  ReparseFile: (name: string, ocr: string) => call<FileData>('ReparseFile', name, ocr),
  ImportFileDialog: (kind: string) => call<string>('ImportFileDialog', kind),
  CheckImportConflict: (path: string) => call<string>('CheckImportConflict', path),
  ImportFileFromPath: (path: string, ocr: string) => call<FileData>('ImportFileFromPath', path, ocr),
  ImportAsScript: (path: string) => call<FileData>('ImportAsScript', path),
  InitFileMode: (name: string, mode: string, uiLang: string) => call<FileData>('InitFileMode', name, mode, uiLang),

  GetFileChunk: (name: string, offset: number, limit: number) =>
    call<ChunkResponse>('GetFileChunk', name, offset, limit),
  SaveCellsDelta: (name: string, delta: CellDelta) => call<void>('SaveCellsDelta', name, JSON.stringify(delta)),

  GetVoiceCoverMap: (keys: string[]) => call<Record<string, string> | null>('GetVoiceCoverMap', keys),
  GetVoiceNameMap: (keys: string[]) => call<Record<string, string> | null>('GetVoiceNameMap', keys),
};

/** Every cell of a document with its audio, read page by page; rejects with the first failing page's error. */
export async function loadAllCells(fileName: string): Promise<{
  cells: Cell[];
  audioUrls: Record<string, string>;
  audioExists: Record<string, boolean>;
}> {
  const cells: Cell[] = [];
  const audioUrls: Record<string, string> = {};
  const audioExists: Record<string, boolean> = {};
  for (let offset = 0; ;) {
    const page = await projectApi.GetFileChunk(fileName, offset, 100);
    const got = page.cells ?? [];
    cells.push(...got);
    Object.assign(audioUrls, page.audioUrls ?? {});
    Object.assign(audioExists, page.audioExists ?? {});
    offset += got.length;
    if (!page.hasMore || got.length === 0) break;
  }
  return { cells, audioUrls, audioExists };
}
