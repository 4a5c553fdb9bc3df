// Binds every method of an object's class to the object, once, so methods
// can be handed out as callbacks and removed again as the same listener.
export function bindAll<T extends object>(self: T): T {
  const proto = Object.getPrototypeOf(self);
  for (const name of Object.getOwnPropertyNames(proto)) {
    const value = (self as Record<string, unknown>)[name];
    if (name !== 'constructor' && typeof value === 'function') {
      (self as Record<string, unknown>)[name] = value.bind(self);
    }
  }
  return self;
}

export interface Disposable {
  dispose(): void;
}

// Adds a DOM listener and returns how to take it off again.
export function listen<K extends string>(
  target: EventTarget,
  type: K,
  listener: (event: any) => unknown,
  options?: boolean | AddEventListenerOptions,
): Disposable {
  target.addEventListener(type, listener, options);
  return { dispose: () => target.removeEventListener(type, listener, options) };
}
