// The models that would offer a feature, as the design and cloning screens list
// them: each one this system cannot run is marked so, and the way to the model
// manager is offered only when one of them can run here.
import type { Dict } from '../i18n';
import type { EngineMap } from '../bridge/types';
import { Button } from '../shared/ui/button';
import { openModelManager } from '../shared/controller';
import { availableHere } from './catalogue';

export function OfferedModels({
  t,
  title,
  models,
  engines,
  enableText,
}: {
  t: Dict;
  title: string;
  models: { id: string; label: string }[];
  engines: EngineMap;
  enableText: string;
}) {
  if (models.length === 0) return null;
  const anyHere = models.some((m) => availableHere(m.id, engines));
  return (
    <>
      <p className="font-medium">{title}</p>
      <ul className="list-disc pl-5">
        {models.map((m) => (
          <li key={m.id} data-testid={`offered-model-${m.id}`}>
            {m.label}
            {availableHere(m.id, engines) ? null : (
              <span data-testid="offered-model-unavailable" className="text-zinc-500">
                {' '}
                · {t.common.notAvailableHere}
              </span>
            )}
          </li>
        ))}
      </ul>
      {anyHere ? (
        <div>
          <Button onClick={() => openModelManager()}>{enableText}</Button>
        </div>
      ) : null}
    </>
  );
}
