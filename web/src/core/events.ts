type Listener = (...args: unknown[]) => void;

export class ApiEventEmitter {
  private readonly lists = new Map<string, Listener[]>();

  on(name: string, listener: Listener): this {
    const list = this.lists.get(name) ?? [];
    list.push(listener);
    this.lists.set(name, list);
    return this;
  }

  off(name: string, listener: Listener): this {
    const list = this.lists.get(name);
    if (list) {
      const at = list.indexOf(listener);
      if (at >= 0) list.splice(at, 1);
    }
    return this;
  }

  removeListener(name: string, listener: Listener): this {
    return this.off(name, listener);
  }

  removeAllListeners(name?: string): this {
    if (name === undefined) this.lists.clear();
    else this.lists.delete(name);
    return this;
  }

  emit(name: string, ...args: unknown[]): boolean {
    const list = this.lists.get(name);
    if (!list || list.length === 0) return false;
    for (const listener of [...list]) {
      try {
        listener(...args);
      } catch {
        // one failing listener must not keep the others from hearing the event
      }
    }
    return true;
  }

  listenerCount(name: string): number {
    return this.lists.get(name)?.length ?? 0;
  }
}

export const apiEvents = new ApiEventEmitter();
export const SESSION_EXPIRED_EVENT = 'zvk.401';
// A plan read the panel answered, with (the plan or null, the id of its account).
export const PLAN_READ_EVENT = 'zvk.plan';
